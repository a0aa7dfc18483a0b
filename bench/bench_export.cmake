# Exporting a 200,000-keyword project (three modes collected, 100,000 log rows) to XLSX.
if(NOT TARGET collector_export)
  return()
endif()
add_executable(bench_export ${CMAKE_CURRENT_LIST_DIR}/bench_export.cpp)
target_link_libraries(bench_export PRIVATE collector_export benchmark::benchmark)
target_include_directories(bench_export PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_export
  PRIVATE TALLYFERN_REFERENCE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/reference.py")
tallyfern_warnings(bench_export)
