// Rule evaluation: the five questions a connection asks the policy.
//
// Every operation walks one rule list of the current policy snapshot in file order and stops
// at the first line that matches; no matching line means refused (authentication,
// authorization) or direct / no route / no filter (proxy, route, filter).
//
// Thread-safety: all five are thread-safe and never wait for each other. Each takes the
// snapshot in force when it starts and finishes on it, even when a reconfigure publishes new
// rules meanwhile; nothing handed back points into the rules (method lists, proxy servers and
// filter names are copies). Reverse lookups made while matching run without any policy lock.
//
// Each operation logs its trace (one message per rejected line and one for the deciding line)
// through zqlog; the pure evaluator behind them is in evaluator.h.
#pragma once

#include <cstdint>

#include "server/policy/patterns.h"

namespace core {
struct ConnectionInfo;
struct NetAddress;
}  // namespace core

namespace policy {

// Largest number of upstream servers one socks4/sentryd line holds.
inline constexpr int kMaxProxyServers = 16;
// Size of the filter-name buffer CheckFilter fills (255 characters and the NUL).
inline constexpr int kFilterNameSize = 256;

// Which authentication methods the client of `conn` may use. Reads the client address and
// client host name (an empty host name may be filled from the address, which writes into
// `conn`). Returns 0 with a copy of the deciding `auth` line's methods in *methods (empty
// means any method), or -1 when the client is banned or no line covers it (*methods is then
// emptied).
int CheckAuthentication(core::ConnectionInfo* conn, MethodList* methods);

// Whether the request in `conn` is permitted. bindMode is 1 only for a BIND request's own
// check (deny lines are passed over, the destination port is not compared), else 0. A
// permitting line also consults the authorization module with the highest number, when one is
// registered. Returns 0 permitted, -1 denied.
int CheckAuthorization(core::ConnectionInfo* conn, int bindMode);

// The upstream SOCKS server for a destination. destHost is the connection's 256-byte
// destination host-name buffer (may be empty; may be filled from the address). servers must
// hold kMaxProxyServers entries. Returns 0 with *version 4 or 5, the line's servers and
// *count; -1 for a direct connection (*version 0, *count 0).
int SelectProxy(const core::NetAddress* dest, char* destHost, core::NetAddress* servers, int* count,
                uint8_t* version);

// The local interface that serves `address` (the client's, for the wrong-route check, or the
// destination's). hostText is a 256-byte host-name buffer (may be empty; may be filled).
// Returns 0 with *out set to the interface's address in the family of `address`, port 0: its
// IPv4 address (family 2) for an IPv4 address or a name, its first IPv6 address other than a
// link-local one (family 10) for an IPv6 address. Returns -1 when no line gives one, or the
// deciding line's interface has no address of that family (*out family 2, address 0, port 0:
// no local address to bind).
int SelectRoute(const core::NetAddress* address, char* hostText, core::NetAddress* out);

// The content filter for the request in `conn`. filterName must hold kFilterNameSize bytes.
// Returns 0 with the filter's name, or -1 with an empty name.
int CheckFilter(core::ConnectionInfo* conn, char* filterName);

}  // namespace policy
