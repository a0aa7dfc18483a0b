# Benchmarks of the collector's core: job making and batching, de-duplication, project file.
if(NOT TARGET collector_core)
  return()
endif()
add_executable(bench_core ${CMAKE_CURRENT_LIST_DIR}/bench_core.cpp)
target_link_libraries(bench_core PRIVATE collector_core benchmark::benchmark)
target_include_directories(bench_core PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_core
  PRIVATE TALLYFERN_REFERENCE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/reference.py")
tallyfern_warnings(bench_core)
