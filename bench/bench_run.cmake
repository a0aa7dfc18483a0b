# A whole run through the window and Debian's Chromium against the fake Direct: wall time, the
# fake's own share and the window's longest stall. Needs the test support (a build with tests)
# and a display (Xvfb).
if(NOT TARGET collector_ui OR NOT TARGET tallyfern_test_support)
  return()
endif()
add_executable(bench_run ${CMAKE_CURRENT_LIST_DIR}/bench_run.cpp)
target_link_libraries(bench_run PRIVATE collector_ui tallyfern_test_support)
target_include_directories(bench_run PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tallyfern_warnings(bench_run)
