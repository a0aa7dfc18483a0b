# A whole run through the window and Debian's Chromium against the stand-in: wall time, the
# stand-in's share, the collector's own time by part, the window's longest stall, peak memory.
if(NOT TARGET collector_ui OR NOT TARGET tallyfern_standin)
  return()
endif()
add_executable(bench_run ${CMAKE_CURRENT_LIST_DIR}/bench_run.cpp)
target_link_libraries(bench_run PRIVATE collector_ui tallyfern_standin)
target_include_directories(bench_run PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tallyfern_warnings(bench_run)
