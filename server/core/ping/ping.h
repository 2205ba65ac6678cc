// The extension commands 128 ("ping") and 129 ("traceroute"): the system's program runs
// against the destination as a child process and its text output is relayed to the client.
// Behind an upstream server the command is passed on; for traceroute the server first runs
// its own traceroute toward the upstream server, so the client sees the path to it followed
// by the upstream's output.
//
// The program is the "Ping" or "TraceRoute" setting split into words, with the target as one
// more argument, started through exec (never a shell) with standard output and error on a
// pipe and no other descriptor of the server. A target that would be read as an option (one
// that starts with "-") is refused. The child is terminated when the client closes its side
// (the child watch) and at the latest when the command closes, and it is always reaped.
//
// Thread-safety: each command has its own context, child and watch thread; the watch thread
// shares only the child (under the context's lock) and the client socket, and it has ended
// before the command reads the client itself or closes.
#pragma once

#include <string>
#include <vector>

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

namespace core {

// Command setup of both commands (the command table's contract): 0 with ops filled, or -1
// (no reply after a failed resolution or allocation; reply code 1 otherwise), -3 (the reply
// could not be sent), -4 (denied, reply code 1).
int PtSetup(void* entryContext, IoContext* client, ConnectionInfo* conn, CommandOps* ops);
int PtRecv(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int* direction);
int PtSend(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int direction);
// Terminates and reaps a running child, ends the watch, logs 1187 and frees the context.
int PtClose(ConnectionInfo* conn, void* context);

// The argument vector for a program setting and a target: the setting's words, then the
// target. Empty when the setting has no words or the target is empty or starts with "-".
std::vector<std::string> PtCommandLine(const std::string& setting, const std::string& target);

// Registers "ping" (128) and "traceroute" (129) in the command table. Call at start-up after
// RegisterBuiltinHandlers.
void RegisterPtCommands();

}  // namespace core
