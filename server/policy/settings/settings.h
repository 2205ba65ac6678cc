// Process-wide server settings: registry values, overridden by `set` lines of the policy file,
// and the table of local network interfaces that route lines refer to.
//
// A settings record is built aside and published whole: ReadSettings fills a fresh record
// from the registry, the policy reader applies its `set` lines to that record with
// ApplySetLine, and PublishSettings makes it current in one step. Readers on connection
// threads take CurrentSettings() once and keep the snapshot for as long as they need it; they
// never see a record half-rewritten by a reconfigure.
//
// Thread-safety: CurrentSettings and PublishSettings are thread-safe. A record being built is
// owned by its builder. ReadSettings, ParseBufferSize and the interface functions are
// thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace policy {

// Registry keys under HKEY_LOCAL_MACHINE.
inline constexpr const char kServerKey[] = "Software\\Quorvane\\Socks5\\Server";
inline constexpr const char kCommonKey[] = "Software\\Quorvane\\Socks5\\Common";

// Text limits, in characters (longer values are cut to these lengths).
inline constexpr size_t kMaxPolicyPathLength = 511;
inline constexpr size_t kMaxProgramLength = 255;  // Ping, TraceRoute, audit root

// Largest relay buffer: a size text whose value would exceed this (for example "4g", which
// does not fit an int) is clamped to it rather than wrapping to 0 or a negative size.
inline constexpr int kMaxBufferSize = 1 << 30;

// An IPv4 network: one host ("192.0.2.7") or a prefix ("192.0.2.0/24"). Host byte order.
struct Ipv4Prefix {
    uint32_t network = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t addressNetworkOrder) const {
        return (ntohl(addressNetworkOrder) & mask) == network;
    }
};

// "a.b.c.d" or "a.b.c.d/n" (n 0..32); bits beyond the prefix must be zero. False otherwise.
bool ParseIpv4Prefix(std::string_view text, Ipv4Prefix* out);

struct Ipv6Prefix {
    uint8_t network[16] = {};
    int bits = 128;
    bool Contains(const uint8_t* address16) const;
};

// An IPv6 address or "address/n" (n 0..128), bits beyond the prefix zero; a v4-mapped
// address is no IPv6 prefix (the IPv4 form is the one to write). False otherwise.
bool ParseIpv6Prefix(std::string_view text, Ipv6Prefix* out);

struct ServerSettings {
    std::string policyFile = "sentryd.conf";  // "Configuration File"
    std::string ping = "ping -c 4";           // "Ping", `SOCKS5_PING`
    std::string traceRoute = "traceroute";    // "TraceRoute", `SOCKS5_TRACEROUTE`
    uint16_t port = htons(1080);              // "Port", `SOCKS5_BINDPORT`; network byte order
    int maxConnections = 64;                  // "Maximum Connections", `SOCKS5_MAXCHILD`
    int backlog = 20;                         // "Backlog", `SOCKS5_BACKLOG`
    // "Negotiating Per Host": how many connections one client host may have open that have
    // not finished negotiating; 0 (the default) means a quarter of the connection slots.
    int negotiatingPerHost = 0;
    int bufferSize = 4096;              // "BufferSize" (text), `SOCKS5_BUFFER_SIZE`
    bool reverseDns = false;            // "Reverse DNS"; `SOCKS5_NOREVERSEMAP` clears
    bool reverseServiceLookup = false;  // "Reverse Service Lookup"; `SOCKS5_NOSERVICENAME`
    bool ipSpoof = true;                // "IpSpoof" (wrong-route check); `SOCKS5_NOIPSPOOF`
    bool demandIdent = true;            // "Demand Ident"; `SOCKS5_DEMANDIDENT` sets
    bool useClientPort = true;          // "UDP Bind" (Common); `SOCKS5_USECLIENTSPORT` sets
    // `SOCKS5_TRUST_SOCKS4_USERID` only, unsafe: user fields match version-4 user ids, which
    // any client may write.
    bool trustSocks4UserId = false;
    // "IPv6" (DWORD 0/1), `SOCKS5_IPV6` sets: the listener takes IPv6 clients, requests may
    // name IPv6 addresses and names resolve to both families. Off by default, because a policy
    // written for IPv4 ranges says nothing about the IPv6 addresses of the same hosts.
    bool ipv6 = false;
    std::string auditRoot;        // `SOCKS5_AUDIT_ROOT` only; accounting directory
    std::string moduleDirectory;  // "Module Directory"; default: installed modules
    // "Proxy Protocol From" (multi-string): the load balancers whose connections start with a
    // PROXY protocol header naming the real client. Empty: no connection is read for one.
    // Entries that are neither IPv4 nor IPv6 addresses or prefixes are left out.
    std::vector<Ipv4Prefix> proxyProtocolFrom;
    std::vector<Ipv6Prefix> proxyProtocolFrom6;  // the IPv6 entries (used with IPv6 on)
    // "Metrics Address": "a.b.c.d:port" where the metrics endpoint listens; empty: none. Read
    // at start only.
    std::string metricsAddress;
    // True when `address` (IPv4, network order) is one of proxyProtocolFrom.
    bool FromLoadBalancer(uint32_t addressNetworkOrder) const {
        for (const Ipv4Prefix& prefix : proxyProtocolFrom) {
            if (prefix.Contains(addressNetworkOrder)) return true;
        }
        return false;
    }
    // The same for the 16 bytes of an IPv6 address and proxyProtocolFrom6.
    bool FromLoadBalancer6(const uint8_t* address16) const {
        for (const Ipv6Prefix& prefix : proxyProtocolFrom6) {
            if (prefix.Contains(address16)) return true;
        }
        return false;
    }

    // Variables that are accepted and kept without any effect (upper-cased name -> value).
    std::map<std::string, std::string> inertVariables;

    // The listening port in host byte order.
    int PortHostOrder() const { return ntohs(port); }
};

// A record with every default, as when the registry holds nothing.
ServerSettings DefaultSettings();

// Reads the Server and Common keys into a fresh record. Missing keys or values, and values of
// the wrong type, give the default without a message. When `complete` is given it is set to
// false if some value could not be read at all (no descriptor left, access denied): the
// record then holds defaults that may not be what the registry says.
ServerSettings ReadSettings(bool* complete = nullptr);

// Applies one `set` line to a record being built: `text` is what follows the keyword (the
// variable name, white space, the value). Unknown names log 3052 through `protocolLog`
// (system, verbose); accepted names never do. Returns false only for an unknown name.
bool ApplySetLine(ServerSettings& settings, std::string_view text, uint32_t protocolLog);

// A relay buffer size text: the decimal number it starts with, times 1024, 1048576 or
// 1073741824 for a last character k/K, m/M or g/G. Returns `fallback` when the text gives no
// positive number (empty, no digits, zero or negative); clamps to kMaxBufferSize on overflow.
int ParseBufferSize(std::string_view text, int fallback);

// The published record; before the first publication, the defaults. Never null.
std::shared_ptr<const ServerSettings> CurrentSettings();

// Makes `settings` the current record in one step. Snapshots taken earlier stay valid.
void PublishSettings(ServerSettings settings);

// One local network interface.
struct InterfaceEntry {
    char name[16] = {};        // at most 15 characters, NUL-terminated
    sockaddr_in address = {};  // family AF_INET, port 0; family 0 when no address was found
    int kind = 0;              // 0 fixed address, 1 assigned by DHCP, 2 dial-up (point-to-point)
    // Its IPv6 addresses but link-local ones, in the system's order. The first is the local
    // address a route to an IPv6 destination gives (a route written with one of them puts
    // that one first); none: such a route gives no address.
    std::vector<in6_addr> addresses6;
};

inline constexpr size_t kMaxInterfaces = 64;

// Builds the interface table (at most kMaxInterfaces entries) from the system's interface
// list, each entry filled as LookupInterfaceAddress fills it. An unreadable list logs 1261,
// an interface without an IPv4 address 1254, through `serverLog` (misc, verbose); such an
// entry has no address.
std::vector<InterfaceEntry> lsSetupIntfcs(uint32_t serverLog);

// Fills entry.address and entry.kind for the interface named entry.name: its first IPv4
// address, kind 2 for a point-to-point interface and 0 otherwise. Without an address logs
// 1254 with the name and an error code, clears the address family and returns false.
bool LookupInterfaceAddress(InterfaceEntry& entry, uint32_t serverLog);

// The interface field of a route line, read against `table`: a dotted IPv4 address selects
// the first entry with that address (*kind = 0, given by address); an IPv6 address the first
// entry that has it among its addresses (*kind = 0), or, when none has it, the entry of that
// name; otherwise the first entry whose name equals the field exactly (*kind = 1, given by
// name). Returns null (and *kind = 255) when no entry matches.
const InterfaceEntry* FindRouteInterface(const std::vector<InterfaceEntry>& table,
                                         std::string_view field, int* kind);

}  // namespace policy
