# Browse and BrowseNext against tools/plc-sim.js (node-opcua) on loopback (uses opcua.cmake's function).
korvi_opcua_integration_test(opcua_browse_integration_test opcua_browse_test.cc 300)
