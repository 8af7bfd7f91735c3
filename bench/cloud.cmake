# A full re-send cycle of a 1000-point batch against its floor on the same machine (prints figures).
pkg_check_modules(HTTPLIB_BENCH REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(cloud_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_bench.cc)
target_link_libraries(cloud_bench PRIVATE cloud buffer CURL::libcurl PkgConfig::HTTPLIB_BENCH)
