# The managed browser: the static check at every start and streaming extraction of the archive.
if(NOT TARGET launcher_core)
  return()
endif()
add_executable(bench_launcher_chromium ${CMAKE_CURRENT_LIST_DIR}/bench_launcher_chromium.cpp
                                       ${CMAKE_SOURCE_DIR}/tests/launcher_chromium/zip_writer.cpp)
target_link_libraries(bench_launcher_chromium PRIVATE launcher_core benchmark::benchmark)
target_include_directories(bench_launcher_chromium PRIVATE ${CMAKE_SOURCE_DIR}
                                                           ${CMAKE_SOURCE_DIR}/tests)
tallyfern_warnings(bench_launcher_chromium)
