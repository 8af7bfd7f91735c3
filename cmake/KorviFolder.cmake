# What each folder under src/ declares: its library, its unit-test binary and its fuzz targets.
#
#   korvi_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#     The folder's static library <name>. Its headers are included as "<folder>/<file>.h" (src/ is a public
#     include directory); DEPS are linked publicly (the folders and libraries its headers use), PRIVATE_DEPS
#     only into it. In a tree with fuzz targets its sources carry their coverage instrumentation.
#
#   korvi_unit_tests(<name> SOURCES <files...> DEPS <targets...>)
#     The folder's unit-test binary <name> (when KORVI_BUILD_TESTS is on), linked with DEPS and gtest_main,
#     every test registered with ctest under its GoogleTest name. Tests include shared helpers from the
#     repository root ("tests/fakes/...").
#
#   korvi_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)  (cmake/Fuzz.cmake)
#     The fuzz target fuzz_<name>, when KORVI_BUILD_FUZZ is on (the ASan tree).
include_guard(GLOBAL)

function(korvi_library name)
  cmake_parse_arguments(PARSE_ARGV 1 LIB "" "" "SOURCES;DEPS;PRIVATE_DEPS")
  add_library(${name} ${LIB_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${LIB_DEPS} PRIVATE ${LIB_PRIVATE_DEPS})
  if(KORVI_BUILD_FUZZ)
    target_compile_options(${name} PRIVATE ${KORVI_FUZZ_COVERAGE_FLAGS})
  endif()
endfunction()

function(korvi_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 UT "" "" "SOURCES;DEPS")
  if(NOT KORVI_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${UT_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${UT_DEPS} GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
