# Process-level tests of the service frame, and the sandbox harness that every area's process tests use:
#   target_link_libraries(<area>_process_test PRIVATE process_harness GTest::gtest_main)
# process_harness knows the service binary (harness::ServiceBinary()) and builds it first.
if(TARGET korvi-pumping-logger)
  add_library(process_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/process_harness.cc)
  target_include_directories(process_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(process_harness PRIVATE KORVI_SERVICE_BINARY="$<TARGET_FILE:korvi-pumping-logger>")
  target_link_libraries(process_harness PUBLIC Threads::Threads)
  add_dependencies(process_harness korvi-pumping-logger)

  add_executable(frame_process_test ${CMAKE_CURRENT_LIST_DIR}/frame_process_test.cc)
  target_include_directories(frame_process_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(frame_process_test PRIVATE process_harness GTest::gtest_main)
  gtest_discover_tests(frame_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
endif()
