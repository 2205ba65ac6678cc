// The opening exchange of a connection up to a parsed request: version 4 (method 0, header,
// user id) and version 5 (method offer, choice in the policy's order, the method's exchange,
// request), and the runner of authentication methods on either side.
#pragma once

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"
#include "server/policy/patterns.h"

namespace core {

inline constexpr int kServerSide = 0;
inline constexpr int kClientSide = 1;

// Both return 0, -1 (protocol failure) or -2 (authentication failure), having answered the
// client as the protocol requires. `methods` is what CheckAuthentication allowed (empty: any).
// `budget` (seconds) bounds the reads of the opening messages and is spent by the clock.
int Socks4Negotiate(ConnectionInfo* conn, IoContext* client, const policy::MethodList& methods,
                    double* budget);
int Socks5Negotiate(ConnectionInfo* conn, IoContext* client, const policy::MethodList& methods,
                    double* budget);

// Runs method `method` of the given side's table over `io` with a 30-second budget spent by
// the clock, then sets the connection's user name. 0 success, -1 failure (unknown method,
// spent budget, refused encapsulation), or another value the handler returned; 1 for an entry
// without a handler.
int lsHandleAuthentication(IoContext* io, ConnectionInfo* conn, int method, int side);

// The budget each method run starts with: 30 seconds (tests shorten it).
void SetMethodBudget(double seconds);

// Registers the built-in method 0 "null" in the server-side and client-side method tables.
void RegisterBuiltinMethods();

// The module services table handed to method handlers (null until the module loader sets it).
void SetMethodServices(void* const* services);
void* const* MethodServices();

}  // namespace core
