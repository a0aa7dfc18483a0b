# Requests to Direct and CAPTCHAs per 1,000 values, by scenario of the stand-in, through the window
# and Debian's Chromium; a digest of what ended in the file.
if(NOT TARGET collector_ui OR NOT TARGET tallyfern_standin)
  return()
endif()
add_executable(bench_requests ${CMAKE_CURRENT_LIST_DIR}/bench_requests.cpp)
target_link_libraries(bench_requests PRIVATE collector_ui tallyfern_standin)
target_include_directories(bench_requests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tallyfern_warnings(bench_requests)
