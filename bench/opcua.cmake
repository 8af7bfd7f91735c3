# Our OPC UA client against node-opcua's own client: memory, CPU and Read round trip (prints figures).
add_executable(opcua_bench ${CMAKE_CURRENT_LIST_DIR}/opcua_bench.cc)
target_include_directories(opcua_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(opcua_bench PRIVATE
  PLC_SIM_SCRIPT="${PROJECT_SOURCE_DIR}/tools/plc-sim.js"
  PEER_CLIENT_SCRIPT="${PROJECT_SOURCE_DIR}/tools/opcua-peer-client.js")
target_link_libraries(opcua_bench PRIVATE opcua)
