# A project of a million keywords through the window: making and batching jobs, de-duplication,
# rows in and refreshed, reading results, opening the project, one result during a run, the
# XLSX export and the collector's peak memory, each with the window's longest stall.
if(NOT TARGET collector_ui)
  return()
endif()
add_executable(bench_large ${CMAKE_CURRENT_LIST_DIR}/bench_large.cpp)
target_link_libraries(bench_large PRIVATE collector_ui benchmark::benchmark)
tallyfern_warnings(bench_large)
