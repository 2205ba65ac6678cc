// The policy as one immutable snapshot: every rule list of a policy read, the aliases, the
// server tables and the inactivity time-out.
//
// A policy read builds a new Policy from the file (carrying over what outlives a read: time
// aliases, the server list and server aliases, the time-out) and publishes it in one step.
// Evaluations take the current snapshot once, as a shared_ptr, and finish on it; a re-read
// never changes a snapshot that is in use.
//
// Thread-safety: a published Policy is never modified, so any number of threads may read it.
// CurrentPolicy and PublishPolicy are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/policy/hash_table.h"
#include "server/policy/patterns.h"
#include "server/policy/settings/settings.h"

namespace policy {

// The fields that permit, deny and filter lines share.
struct RequestFields {
    MethodList methods;
    CommandList commands;
    HostPattern source;
    HostPattern destination;
    PortRange sourcePort;
    PortRange destinationPort;
    UserList users;
    TimeList times;
};

// `permit` / `deny`.
struct AccessRule : RequestFields {
    int line = 0;
    bool deny = false;
};

// `auth` / `ban`.
struct AuthRule {
    int line = 0;
    HostPattern source;
    PortRange sourcePort;
    MethodList methods;  // empty = any method; empty for ban lines
    bool ban = false;
};

// `route`.
struct RouteRule {
    enum InterfaceKind : uint8_t { ByAddress = 0, ByName = 1, NotFound = 255 };
    int line = 0;
    HostPattern destination;
    PortRange destinationPort;
    uint8_t interfaceKind = NotFound;
    InterfaceEntry interface;  // copy of the table entry at the time of the read
};

// One upstream server of a socks4/sentryd line (host order). A server that did not resolve
// holds kNoAddress; an IPv6 one (only with the IPv6 setting) has `inet6` set and its address
// in `address6`.
struct ProxyServer {
    uint32_t address = kNoAddress;
    uint16_t port = 0;
    bool inet6 = false;
    Inet6Bytes address6{};
    bool operator==(const ProxyServer&) const = default;

    bool Resolved() const { return inet6 || (address != 0 && address != kNoAddress); }
};

// The server as records write it: "a.b.c.d:port", "[v6]:port", or "(unresolved):port".
std::string ProxyServerText(const ProxyServer& server);

// `socks4` (version 4), `sentryd` (5) and `noproxy` (0).
struct ProxyRule {
    int line = 0;
    HostPattern destination;
    PortRange destinationPort;
    int version = 0;
    std::vector<ProxyServer> servers;  // at most 16
};

// `filter`.
struct FilterRule : RequestFields {
    int line = 0;
    std::string name;  // at most 255 characters
};

// Lines kept as read: `module` and `logging` lines (text after the keyword), for the
// handlers that apply them.
struct KeptLine {
    int line = 0;
    std::string text;
};

// The server list (IPv4 address, host order -> name as written; IPv6 servers stay out) and the
// server aliases (server name -> alias). Both only grow; an address keeps the first name entered
// for it.
struct ServerTables {
    bool listExists = false;  // set by the first server entered
    std::unordered_map<uint32_t, std::string> servers;
    StringTable<std::string> aliases{13};
};

struct Policy {
    std::vector<AccessRule> access;
    std::vector<AuthRule> auth;
    std::vector<RouteRule> routes;
    std::vector<ProxyRule> proxies;
    std::vector<FilterRule> filters;
    std::vector<KeptLine> modules;
    std::vector<KeptLine> logging;

    GroupTable groups{13};
    TimeAliasTable timeAliases{29};       // carried over from read to read
    bool timeAliasesEverDefined = false;  // since the process started
    std::shared_ptr<const ServerTables> servers = std::make_shared<ServerTables>();
    // Relay inactivity time-out, seconds; kept until a timeout line changes it.
    unsigned timeoutSeconds = 900;

    // The read that built it.
    std::string path;
    bool fileRead = false;  // false: the file could not be read, no rules are in force
    int fieldErrors = 0;
};

// The published snapshot; an empty policy (every client refused) before the first one.
// Never null.
std::shared_ptr<const Policy> CurrentPolicy();

// Makes `policy` current in one step and applies its time-out to the relay. Snapshots taken
// earlier stay valid for as long as their holders keep them.
void PublishPolicy(std::shared_ptr<const Policy> policy);

}  // namespace policy
