# Benchmarks of the forecast protocol's pure parts: recognisers on large markup, the CSRF
# patterns, handler-path extraction, answer parsing and the debug summary.
if(NOT TARGET collector_forecast)
  return()
endif()
add_executable(bench_forecast ${CMAKE_CURRENT_LIST_DIR}/bench_forecast.cpp)
target_link_libraries(bench_forecast PRIVATE collector_forecast benchmark::benchmark)
tallyfern_warnings(bench_forecast)
