// The connection pipeline: what one connection thread runs for one accepted client socket,
// from the first byte to the last clean-up.
#pragma once

#include <cstdint>

#include "server/core/types/net_address.h"

namespace core {

// What ProxyDriver returns when the connection's tunnel went to the relay loops
// (event_relay.h): its end comes later, through the ConnectionEnd.
inline constexpr int kPipelineHandedOff = 1;

// Told when a connection handed to the relay loops has been cleaned up, with the result
// accounting recorded; on whichever thread ran the clean-up, which may be a relay loop's
// thread: `done` must not block, nor rely on the connection thread's thread-local state.
struct ConnectionEnd {
    void (*done)(void* token, int result);
    void* token;
};

// Serves the client on `clientSocket` (connected TCP, blocking) to the end and closes it.
// Returns the pipeline result (PipelineResult: 0, -1, -2, -3, -4) that accounting recorded.
// With `end`, and relay loops running, an established tunnel that nothing but the relay
// touches is handed to the loops instead: the call returns kPipelineHandedOff at once and
// `end` is told when the connection is over. Thread-safe: each call runs on its own thread.
int ProxyDriver(int clientSocket, const ConnectionEnd* end = nullptr);

// Runs fn(arg) on a thread that may block (a connection thread), returning false when it
// cannot; the clean-up of a tunnel the relay loops ended goes there when it calls into a
// module (a method's user or socket context). Without one (or when it returns false), and
// for every tunnel whose clean-up is the server's own, the clean-up runs on the loop's
// thread. Set at start-up.
using CleanupPoster = bool (*)(void (*fn)(void*), void* arg);
void SetCleanupPoster(CleanupPoster post);

// What the pipeline calls on the connection's thread once the client's negotiation is over
// (its request read, or the negotiation failed); null for nothing. Set at start-up.
void SetNegotiationDoneHook(void (*hook)());
// What the pipeline calls on the connection's thread once a load balancer's header has named
// the real client (IPv4 or IPv6); false ends the connection. Null for nothing.
void SetClientIdentifiedHook(bool (*hook)(const NetAddress& client));

// Clears the six handler tables and registers the built-in entries: methods "null" (0, both
// sides), commands "connect" (1) and "bind" (2). Call once at start-up, before modules
// register and before the first connection.
void RegisterBuiltinHandlers();

}  // namespace core
