// Name resolution for connections, the server list and the server aliases.
//
// The server list maps the IPv4 address of every upstream server named on a socks4/sentryd
// line to the name written there (the first name entered for an address is kept); the server
// alias list maps a server name to the alias of an `alias server` line (a later definition
// wins). Both belong to the policy snapshot (ServerTables in policy.h) and only grow from read
// to read; GetServerAlias, which modules call through the services table to learn which
// upstream server a socket leads to, reads them from the current snapshot.
//
// Thread-safety: every function here is thread-safe. Name-service calls (getaddrinfo,
// getnameinfo, getservbyname_r) are re-entrant on Linux and are made without any lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/policy/address.h"
#include "server/policy/messages.h"

namespace core {
struct ConnectionInfo;
struct NetAddress;
}  // namespace core

namespace policy {

class Resolver;
struct Policy;
struct ServerSettings;
struct ServerTables;

// Resolves the connection's destination before its command asks the access rules: a
// destination given by name is looked up (the requested name is kept in the connection), the
// destination host name and service texts are filled, and SelectProxy chooses the upstream
// server (proxy candidates, their count, next proxy version, address and name). Returns 0, or
// -1 when the destination is a name that did not resolve and no version-5 upstream takes it.
int ResolveNames(core::ConnectionInfo* conn);

// The same with explicit services (tests): names through `resolver`, the settings' reverse
// lookup switches, rules of `policy`, messages to `sink`.
int ResolveNames(core::ConnectionInfo* conn, Resolver& resolver, const ServerSettings& settings,
                 const Policy& policy, MessageSink* sink);

// text (256 bytes) = the address's name: the name itself for a name address; for IPv4 the
// reverse-lookup name when the "Reverse DNS" setting is on and a confirmed host name comes
// back, else the dotted address. At most 255 characters.
void FillHostName(char* text, const core::NetAddress* address);

// text (256 bytes) = the service name of the port (network order) when the "Reverse Service
// Lookup" setting is on and one exists, else the port in decimal.
void FillServiceText(char* text, uint16_t portNetworkOrder);

// An empty client host name gets the dotted client address, an empty destination host name
// the dotted destination address (or its name).
void FillEmptyNames(core::ConnectionInfo* conn);

// 0 and *out = family 2 with the address (port 0), or -1. Empty text and "-" fail; dotted
// text converts; other text is looked up and its first IPv4 address taken.
int NameToAddress(const char* text, core::NetAddress* out);

// The name of an address as the matchers fill it: the name of a name address; for IPv4 the
// confirmed reverse name when reverseDns is set and one exists, else the dotted address.
std::string HostNameOf(const Address& address, bool reverseDns, Resolver& resolver);

// What a module may learn about the peer of `socket`:
//   mode 1: the peer's reverse-lookup name (falls back to mode 3);
//   mode 2: the server-list name of the peer, replaced by its alias when one exists;
//   mode 3: the peer's dotted address;
//   other:  the server-list name without alias replacement.
// text receives at most *length - 1 characters and a NUL; *length is set to the text's
// length. Returns 0, or -1 (peer unknown, no server list yet, peer not in the list).
int GetServerAlias(int socket, char* text, int* length, int mode);

// Enters one upstream server of a socks4/sentryd line in `tables`: serverText as written (the
// name runs from the first non-blank to the first ":" or white space), address in host
// order. Logs 3060 when the address is known under another name (the first name stays),
// else 3061.
void AddServerListEntry(ServerTables& tables, const std::string& serverText, uint32_t address,
                        int line, MessageSink* sink);

// The `alias server` line (text after the word "server"): first word the alias
// (percent-decoded), second the server name; logs 3062. Fewer than two words: nothing.
void DefineServerAlias(ServerTables& tables, std::string_view text, int line, MessageSink* sink);

}  // namespace policy
