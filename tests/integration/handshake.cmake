# The live pumping-log handshake against tools/plc-sim.js (node-opcua) on loopback. One test binary run,
# so the suite shares one server.
add_executable(handshake_integration_test ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cc)
target_include_directories(handshake_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(handshake_integration_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(handshake_integration_test PRIVATE frame GTest::gtest_main)
add_test(NAME handshake_integration_test COMMAND handshake_integration_test)
set_tests_properties(handshake_integration_test PROPERTIES LABELS integration TIMEOUT 120)

# The real service outside test mode against plc-sim and a local API: one live event end to end.
add_executable(handshake_process_test ${CMAKE_CURRENT_LIST_DIR}/handshake_process_test.cc)
target_include_directories(handshake_process_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(handshake_process_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(handshake_process_test PRIVATE process_harness opcua PkgConfig::HTTPLIB GTest::gtest_main)
gtest_discover_tests(handshake_process_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT 120)
