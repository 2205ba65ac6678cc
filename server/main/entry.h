// sentryd's program entry: the command-line switches, the service entry points, the control
// and console handlers, and the start-up sequence that ends in the accept loop.
//
//   sentryd install [v...]   create the service ("Quorvane Ferrowall"; with an argument
//                             starting with v or V, "Quorvane Tunnelgate")
//   sentryd remove           stop the service if it runs, then delete it
//   sentryd config           send the reconfigure control (128) to the running service
//   sentryd start            run as the service (the command line install registers)
//   sentryd debug            run the server in the foreground
//   sentryd                  ask the service manager to start the installed service
// A switch may carry a leading "-" or "/" and is compared ignoring case. Anything else exits
// at once with status 0. A switch whose service call failed exits with status 1; the fatal
// start-up errors of the server exit with status 255.
//
// Signals, in service and in debug mode: SIGTERM is the stop control, SIGHUP the reconfigure
// control 128; SIGINT and SIGQUIT are the console's Ctrl+C and Ctrl+Break (stop).
#pragma once

#include <string>

#include "platform/service/service.h"

namespace sentryd {

inline constexpr const char kServiceName[] = "sentryd";
inline constexpr const char kFerrowall[] = "Quorvane Ferrowall";
inline constexpr const char kTunnelgate[] = "Quorvane Tunnelgate";

// Runs the program; returns the exit status for the switches that return.
int ProgramEntry(int argc, char** argv);

// "Quorvane Ferrowall" when the key SOFTWARE\Quorvane\Ferrowall exists, else
// "Quorvane Tunnelgate".
std::string DetermineProductName();

// The installed service's display name (kept once learnt), or "Quorvane Tunnelgate".
std::string DisplayName();

// The control handler: stop, pause, continue, 128 (reconfigure), anything else reports the
// current state. Calls are serialised.
void ControlHandler(platform::DWORD control);

// The console handler for Ctrl+C and Ctrl+Break in debug mode: logs 1099 and stops.
void ConsoleStop();

// The start-up sequence, ending in the accept loop; returns when the server stops.
void ServerBody();

// The full path of the running program, or empty on failure (errno set).
std::string ProgramPath();

}  // namespace sentryd
