// The service's life: start-up in a fixed order, then waiting for the interrupt, then shutdown.
//
// Start-up: environment, settings, node map, shared log, then the Service (point buffer store, then on the
// publisher's thread the OPC UA session and the publisher); once the session is up SIGINT is caught (before
// that its default action ends the process). Meanwhile the main thread runs the one loop that waits for the
// interrupt, the settings watch and the systemd notifier.
// The first interrupt writes the shutdown line on standard output and ends the Service: the OPC UA
// session (not in test mode) and the store close, the publisher's thread ends, and the process exits with
// status 0. A second interrupt during shutdown changes nothing. SIGTERM and SIGHUP keep their default
// action.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace frame {

// "pumping-logger2025/06/30 10:15:00 <msg>\n" in local time at `now`.
std::string ShutdownLine(std::string_view msg, std::time_t now);

// "opc.tcp://<host>:<port>" with "localhost" and "4840" for empty texts; nothing else is checked.
std::string OpcuaEndpoint(const std::string& host, const std::string& port);

// Runs the service and returns the exit status after the interrupt's shutdown. Other ends of the
// process (fatal errors, a changed settings file) do not return.
int Run();

}  // namespace frame
