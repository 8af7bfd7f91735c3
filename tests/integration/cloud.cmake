# The cloud path of the real service in test mode against a local API on loopback: delivery, buffering,
# re-send after recovery and after a restart, the buffer's directory lock, and a kill right after buffering.
# (This part is included before frame.cmake, so it compiles the sandbox harness into its own binary.)
if(TARGET korvi-pumping-logger AND TARGET buffer)
  pkg_check_modules(HTTPLIB_IT REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(cloud_process_test
    ${CMAKE_CURRENT_LIST_DIR}/cloud_process_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/process_harness.cc
  )
  target_include_directories(cloud_process_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(cloud_process_test PRIVATE KORVI_SERVICE_BINARY="$<TARGET_FILE:korvi-pumping-logger>")
  target_link_libraries(cloud_process_test PRIVATE buffer PkgConfig::HTTPLIB_IT GTest::gtest_main Threads::Threads)
  add_dependencies(cloud_process_test korvi-pumping-logger)
  gtest_discover_tests(cloud_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration)
endif()
