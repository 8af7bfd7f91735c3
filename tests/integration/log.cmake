# Error reports posted to a real HTTP receiver on loopback (cpp-httplib in the test).
if(NOT TARGET PkgConfig::LOG_HTTPLIB)
  pkg_check_modules(LOG_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
find_package(nlohmann_json REQUIRED)
add_executable(error_report_integration_test ${CMAKE_CURRENT_LIST_DIR}/error_report_test.cc)
target_link_libraries(error_report_integration_test
  PRIVATE log PkgConfig::LOG_HTTPLIB nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
target_include_directories(error_report_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(error_report_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
