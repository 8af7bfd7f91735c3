# OPC UA client tests against tools/plc-sim.js (node-opcua) on loopback.
function(korvi_opcua_integration_test name source)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
  target_link_libraries(${name} PRIVATE opcua GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${ARGN})
endfunction()

# Security None, anonymous.
korvi_opcua_integration_test(opcua_integration_test opcua_client_test.cc 300)
# Basic256Sha256, SignAndEncrypt and a user name.
korvi_opcua_integration_test(opcua_tls_integration_test opcua_tls_test.cc 300)
# Each security policy alone and all together, with a user name and anonymously.
korvi_opcua_integration_test(opcua_policies_integration_test opcua_policies_test.cc 600)
