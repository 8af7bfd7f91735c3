# Process-level tests of the service frame.
add_executable(frame_process_test ${CMAKE_CURRENT_LIST_DIR}/frame_process_test.cc)
target_include_directories(frame_process_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(frame_process_test PRIVATE process_harness GTest::gtest_main)
gtest_discover_tests(frame_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
