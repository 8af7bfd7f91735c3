# Error reports posted to a real HTTP receiver on loopback (cpp-httplib in the test).
add_executable(error_report_integration_test ${CMAKE_CURRENT_LIST_DIR}/error_report_test.cc)
target_link_libraries(error_report_integration_test
  PRIVATE log PkgConfig::HTTPLIB nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
target_include_directories(error_report_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(error_report_integration_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
