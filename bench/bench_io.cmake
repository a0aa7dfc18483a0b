# Reading phrase files: 200,000-row TXT, CSV and XLSX.
if(NOT TARGET collector_io)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(IO_BENCH_XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
add_executable(bench_io ${CMAKE_CURRENT_LIST_DIR}/bench_io.cpp)
target_link_libraries(bench_io PRIVATE collector_io benchmark::benchmark
                                       PkgConfig::IO_BENCH_XLSXWRITER)
target_include_directories(bench_io PRIVATE ${CMAKE_SOURCE_DIR})
tallyfern_warnings(bench_io)
