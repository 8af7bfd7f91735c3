# The cloud path of the real service in test mode against a local API on loopback: delivery, buffering,
# re-send after recovery and after a restart, the buffer's directory lock, and a kill right after buffering.
add_executable(cloud_process_test ${CMAKE_CURRENT_LIST_DIR}/cloud_process_test.cc)
target_include_directories(cloud_process_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(cloud_process_test PRIVATE process_harness buffer PkgConfig::HTTPLIB GTest::gtest_main)
gtest_discover_tests(cloud_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
