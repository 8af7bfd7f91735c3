# Our OPC UA client against node-opcua's own client: memory, CPU and Read round trip (prints figures).
add_executable(opcua_bench ${CMAKE_CURRENT_LIST_DIR}/opcua_bench.cc)
target_include_directories(opcua_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_bench PRIVATE
  PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js"
  PEER_CLIENT_SCRIPT="${PROJECT_SOURCE_DIR}/tools/opcua-peer-client.js")
target_link_libraries(opcua_bench PRIVATE opcua)

# The handshake of each security policy against Basic256Sha256's, against node-opcua (prints figures).
add_executable(opcua_policy_bench ${CMAKE_CURRENT_LIST_DIR}/opcua_policy_bench.cc)
target_include_directories(opcua_policy_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_policy_bench PRIVATE PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js")
target_link_libraries(opcua_policy_bench PRIVATE opcua benchmark::benchmark)
