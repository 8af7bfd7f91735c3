// What the service writes at its first start, byte for byte: the default settings file and node map.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace fakes {

inline constexpr char kDefaultSettings[] =
    "debug_mode: false\n"
    "korvi_api_connection_string: https://api.korvi.example/v1\n"
    "korvi_api_token: \"\"\n"
    "korvi_client_id: \"\"\n"
    "opcua_ip_address: localhost\n"
    "opcua_password: \"\"\n"
    "opcua_port: \"4840\"\n"
    "opcua_tls_enabled: false\n"
    "opcua_username: \"\"\n"
    "sentry_organisation: \"\"\n"
    "test_mode: false\n"
    "trace_mode: false\n";

inline constexpr char kDefaultNodeMap[] =
    "LogPumpingNode:\n"
    "  RequestStatus: ns=3;s=\"LogPumpingData\".\"requestStatus\"\n"
    "  PumpstationName: ns=3;s=\"LogPumpingData\".\"pumpstation\"\n"
    "  SourceName: ns=3;s=\"LogPumpingData\".\"source\"\n"
    "  DestinationName: ns=3;s=\"LogPumpingData\".\"destination\"\n"
    "  Amount: ns=3;s=\"LogPumpingData\".\"amount\"\n";

// The whole content of a file of this machine; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace fakes
