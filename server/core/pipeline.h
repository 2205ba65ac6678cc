// The connection pipeline: what one connection thread runs for one accepted client socket,
// from the first byte to the last clean-up.
#pragma once

#include <cstdint>

// Serves the client on `clientSocket` (connected TCP, blocking) to the end and closes it.
// Returns the pipeline result (PipelineResult: 0, -1, -2, -3, -4) that accounting recorded.
// Thread-safe: each call runs on its own thread.
int ProxyDriver(int clientSocket);

// What the pipeline calls on the connection's thread once the client's negotiation is over
// (its request read, or the negotiation failed); null for nothing. Set at start-up.
void SetNegotiationDoneHook(void (*hook)());
// What the pipeline calls on the connection's thread once a load balancer's header has named
// the real client (IPv4, network order); false ends the connection. Null for nothing.
void SetClientIdentifiedHook(bool (*hook)(uint32_t hostNetworkOrder));

// Clears the six handler tables and registers the built-in entries: methods "null" (0, both
// sides), commands "connect" (1) and "bind" (2). Call once at start-up, before modules
// register and before the first connection.
void RegisterBuiltinHandlers();
