# OPC UA client against tools/plc-sim.js (node-opcua) on loopback.
add_executable(opcua_integration_test ${CMAKE_CURRENT_LIST_DIR}/opcua_client_test.cc)
target_include_directories(opcua_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_integration_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(opcua_integration_test PRIVATE opcua GTest::gtest_main)
add_test(NAME opcua_integration_test COMMAND opcua_integration_test)
set_tests_properties(opcua_integration_test PROPERTIES LABELS integration TIMEOUT 300)

# The same with Basic256Sha256, SignAndEncrypt and a user name.
add_executable(opcua_tls_integration_test ${CMAKE_CURRENT_LIST_DIR}/opcua_tls_test.cc)
target_include_directories(opcua_tls_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_tls_integration_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(opcua_tls_integration_test PRIVATE opcua GTest::gmock GTest::gtest_main)
add_test(NAME opcua_tls_integration_test COMMAND opcua_tls_integration_test)
set_tests_properties(opcua_tls_integration_test PROPERTIES LABELS integration TIMEOUT 300)

# Each security policy alone and all together, with a user name and anonymously.
add_executable(opcua_policies_integration_test ${CMAKE_CURRENT_LIST_DIR}/opcua_policies_test.cc)
target_include_directories(opcua_policies_integration_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_policies_integration_test PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(opcua_policies_integration_test PRIVATE opcua GTest::gmock GTest::gtest_main)
add_test(NAME opcua_policies_integration_test COMMAND opcua_policies_integration_test)
set_tests_properties(opcua_policies_integration_test PROPERTIES LABELS integration TIMEOUT 600)
