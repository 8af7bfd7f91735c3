# The operating tool korvi-pumping-logger-ctl, run as a process in the sandbox against plc-sim, a loopback
# API and a real point buffer, next to the running service.
add_executable(ctl_process_test ${CMAKE_CURRENT_LIST_DIR}/ctl_process_test.cc)
target_include_directories(ctl_process_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(ctl_process_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js"
                                                    KORVI_CTL_BINARY="$<TARGET_FILE:korvi-pumping-logger-ctl>")
target_link_libraries(ctl_process_test PRIVATE process_harness buffer opcua PkgConfig::HTTPLIB GTest::gtest_main)
add_dependencies(ctl_process_test korvi-pumping-logger-ctl)
gtest_discover_tests(ctl_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT 180)
