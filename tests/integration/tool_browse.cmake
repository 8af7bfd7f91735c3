# korvi-pumping-logger-ctl browse, and check's search for the nodes, against plc-sim with the variables in
# another namespace and folder; the service then runs with the node map that check printed.
add_executable(ctl_browse_test ${CMAKE_CURRENT_LIST_DIR}/ctl_browse_test.cc)
target_include_directories(ctl_browse_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(ctl_browse_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js"
                                                   KORVI_CTL_BINARY="$<TARGET_FILE:korvi-pumping-logger-ctl>")
target_link_libraries(ctl_browse_test PRIVATE process_harness opcua base PkgConfig::HTTPLIB GTest::gtest_main)
add_dependencies(ctl_browse_test korvi-pumping-logger-ctl korvi-pumping-logger)
gtest_discover_tests(ctl_browse_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT 300)
