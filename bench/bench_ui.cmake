# The window's keyword list: adding 200 000 pasted phrases and refreshing every row.
if(NOT TARGET collector_ui)
  return()
endif()
add_executable(bench_ui ${CMAKE_CURRENT_LIST_DIR}/bench_ui.cpp)
target_link_libraries(bench_ui PRIVATE collector_ui benchmark::benchmark)
tallyfern_warnings(bench_ui)
