// The CONNECT (1) and BIND (2) commands: one setup handler that resolves the destination,
// asks the access rules, opens the destination side (directly or through an upstream proxy),
// answers the client, and hands the relay the stream handlers and the close handler that
// writes the termination record.
#pragma once

#include "server/core/flow.h"
#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

namespace core {

// One CONNECT or BIND. Allocated by TcpSetup, freed by TcpClose.
struct TcpContext {
    IoContext* client;  // the pipeline's client IoContext: used, never owned or copied
    IoContext dest;     // the destination (or upstream proxy) side; owned
    FlowWatch watch;
    char scratch[256];  // handed to the upstream connect
    int repliesSent;
    int replyBudget;     // 1 for CONNECT, 2 for BIND
    int status;          // 0 good, -1 failed
    RelayBuffer* relay;  // the buffer the receive handler filled; its data is freed at close
};

// Command setup handler of "connect" and "bind". 0 with ops filled, or -1, -3 (the client
// went away or a reply to it failed), -4 (denied); the client has been answered.
int TcpSetup(void* entryContext, IoContext* client, ConnectionInfo* conn, CommandOps* ops);
// Writes the termination record (1164/1165) and frees the context. 0; -1 without a context.
int TcpClose(ConnectionInfo* conn, void* context);
// Sends a reply unless the context's reply budget is used up. 0 or -1.
int TcpSendReply(ConnectionInfo* conn, TcpContext* tcp, const NetAddress* address, int code5,
                 int code4);

// Relay handlers of CONNECT and BIND (the command table's contract).
int TcpRecv(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int* direction);
int TcpSend(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int direction);

// The watch of a CONNECT or BIND relay, for the relay to lend it its pipe (FlowPipe); null
// for any other command.
FlowWatch* TcpRelayWatch(const CommandOps& ops);

// The sockets of an established CONNECT or BIND tunnel whose bytes nothing but the relay
// touches (neither side has an encapsulation, and no decoded bytes wait in either context),
// with the command's status word and its watch. False for anything else: such a tunnel keeps
// the relay loop of its connection thread.
bool TcpTunnelSockets(const CommandOps& ops, const IoContext* client, int* clientSocket,
                      int* destSocket, int** status, FlowWatch** watch);
// True when `ops` are the CONNECT or BIND command's own and closing them calls into no module
// (the destination side's context has no release hook: an upstream's method may set one).
bool TcpCloseStaysInCore(const CommandOps& ops);

// The upstream connect of chained setups: (command context, upstream IoContext whose socket
// the caller created, connection, scratch text, destination to request, reply address out)
// -> 0 or -1 with errno ECONNREFUSED. Until one is installed, chained requests fail.
using UpstreamConnectFn = int (*)(void* commandContext, IoContext* upstream, ConnectionInfo* conn,
                                  char* scratch, const NetAddress* dest, NetAddress* reply);
void SetUpstreamConnect(UpstreamConnectFn fn);

// How long a BIND waits for the host to connect, in milliseconds (60 s; tests shorten it).
void SetBindWaitMs(int ms);

// Registers "connect" (1) and "bind" (2) in the command table.
void RegisterTcpCommands();

}  // namespace core
