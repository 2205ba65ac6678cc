/*
 * Translates between names and addresses for a connection, and tells modules which upstream server
 * a socket leads to. ResolveNames is the main path: it settles the destination first, then the
 * service text, then the upstream choice, because each stage reads what the one before it left.
 * Its one-argument form takes the current settings, policy and resolver, while the longer form
 * works with those it is passed. IPv4 addresses are in host order towards the resolver and the
 * server list and in network order inside NetAddress, hence the htonl and ntohl calls where they
 * cross.
 */
#include "server/policy/names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "resources/messages.h"
#include "server/core/types/connection_info.h"
#include "server/policy/evaluate.h"
#include "server/policy/patterns.h"
#include "server/policy/policy.h"
#include "server/policy/resolver.h"
#include "server/policy/server_env.h"
#include "server/policy/settings/settings.h"

using core::ConnectionInfo;
using core::kHostNameSize;
using core::kMaxProxyCandidates;
using core::NetAddress;

namespace policy {

namespace {

void Report(MessageSink* sink, Message m) {
    if (sink != nullptr) sink->Report(m);
}

// The port is expected in host order, hence ntohs in the callers. The resolver is asked only when
// the setting is on; when it knows no service, the decimal number is used, so 1080 gives `1080`.
std::string ServiceText(uint16_t port, bool reverseServiceLookup, Resolver& resolver) {
    std::string name;
    if (reverseServiceLookup && resolver.ServiceByPort(port, nullptr, &name)) return name;
    return std::to_string(port);
}

}  // namespace

void FillHostName(char* text, const NetAddress* address) {
    if (address == nullptr) {
        text[0] = '\0';
        return;
    }
    CopyText(text,
             HostNameOf(FromNetAddress(*address), CurrentSettings()->reverseDns, SystemNames()));
}

void FillServiceText(char* text, uint16_t portNetworkOrder) {
    CopyText(text, ServiceText(ntohs(portNetworkOrder), CurrentSettings()->reverseServiceLookup,
                               SystemNames()));
}

// Reverse lookup is switched off here whatever the setting says, and a name that is already
// present stays untouched.
void FillEmptyNames(ConnectionInfo* conn) {
    if (conn->clientHost[0] == '\0')
        CopyText(conn->clientHost,
                 HostNameOf(FromNetAddress(conn->clientAddress), false, SystemNames()));
    if (conn->destHost[0] == '\0')
        CopyText(conn->destHost,
                 HostNameOf(FromNetAddress(conn->destAddress), false, SystemNames()));
}

namespace {

// *out is written only on success. The resolver is asked just for text that InetAddr cannot
// convert, so a dotted address needs no lookup.
int NameToAddressWith(const char* text, NetAddress* out, Resolver& resolver) {
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, "-") == 0) return -1;
    uint32_t address = InetAddr(text);
    if (address == kNoAddress) {
        std::string canonical;
        if (resolver.HostByName(text, &address, &canonical) != Resolver::Result::Found) return -1;
    }
    out->SetInet(htonl(address), 0);
    return 0;
}

}  // namespace

int NameToAddress(const char* text, NetAddress* out) {
    return NameToAddressWith(text, out, SystemNames());
}

int ResolveNames(ConnectionInfo* conn, Resolver& resolver, const ServerSettings& settings,
                 const Policy& policy, MessageSink* sink) {
    conn->requestedName[0] = '\0';
    conn->resolvedDest.SetInet(htonl(kNoAddress), 0);

    // A reference into conn: assigning to dest below replaces the connection's own destination,
    // and the service text, the proxy rules and the final test all read the new value.
    NetAddress& dest = conn->destAddress;
    if (dest.IsName()) {
        std::string name(dest.Name(), strnlen(dest.Name(), kHostNameSize));
        Report(sink, MakeMessage(0, msg::kResolveHostUnresolved, name));
        CopyText(conn->requestedName, name);
        // With IPv6 on, a version-5 request takes the first address of either family (a
        // version-4 reply cannot carry an IPv6 one); the CONNECT tries the others after it.
        NetAddress found{};
        bool resolved = false;
        if (settings.ipv6 && conn->version == 5) {
            std::vector<Address> all;
            resolved =
                resolver.HostAddresses(name, true, &all, nullptr) == Resolver::Result::Found &&
                !all.empty();
            if (resolved) found = ToNetAddress(all.front());
        } else {
            resolved = NameToAddressWith(name.c_str(), &found, resolver) == 0;
        }
        if (!resolved) {
            Report(sink, MakeMessage(0, msg::kResolveStillUnresolved, name));
            // dest itself stays a name here, which is how the return statement recognises a
            // destination that did not resolve.
            conn->resolvedDest.SetInet(htonl(kNoAddress), dest.port);
        } else {
            // The lookup yields an address without the requested port, so the port must be carried
            // over before dest is overwritten.
            found.port = dest.port;
            dest = found;
            conn->resolvedDest = dest;
        }
        CopyText(conn->destHost, HostNameOf(FromNetAddress(dest), settings.reverseDns, resolver));
    } else {
        conn->resolvedDest = dest;
        // Left empty instead of being looked up at once: EvaluateProxy can fill it through
        // env.fillName, and its result is copied back into conn afterwards.
        conn->destHost[0] = '\0';
    }

    Report(sink, MakeMessage(0, msg::kResolveServiceName));
    CopyText(conn->destService,
             ServiceText(ntohs(dest.port), settings.reverseServiceLookup, resolver));

    // The upstream server for this destination.
    EvalEnv env;
    env.resolver = &resolver;
    bool reverseDns = settings.reverseDns;
    env.fillName = [&resolver, reverseDns](const Address& a) {
        return HostNameOf(a, reverseDns, resolver);
    };
    std::string destHost = conn->destHost;
    std::vector<ProxyServer> servers;
    int version = 0;
    Trace trace;
    EvaluateProxy(policy, FromNetAddress(dest), &destHost, env, &servers, &version,
                  sink != nullptr ? &trace : nullptr);
    for (const Message& m : trace) Report(sink, m);
    CopyText(conn->destHost, destHost);

    conn->nextProxyVersion = static_cast<uint8_t>(version);
    conn->proxyCandidateCount = static_cast<int>(servers.size());
    // Every slot is written, so candidates of an earlier request cannot remain: with two servers,
    // slots 0 and 1 are set and the others cleared.
    for (int i = 0; i < kMaxProxyCandidates; ++i) {
        if (i < conn->proxyCandidateCount) {
            conn->proxyCandidates[i] = ToNetAddress(servers[i]);
        } else {
            conn->proxyCandidates[i] = NetAddress{};
        }
    }
    // Reading servers[0] below relies on EvaluateProxy returning at least one server whenever the
    // version is 4 or 5.
    if (version == 4 || version == 5) {
        conn->nextProxyAddress = conn->proxyCandidates[0];
        Report(sink, MakeMessage(0, msg::kResolveNextProxyName));
        CopyText(conn->nextProxyName,
                 HostNameOf(FromNetAddress(conn->nextProxyAddress), settings.reverseDns, resolver));
        char host[core::kEndpointTextSize];
        Report(sink, MakeMessage(0, msg::kResolveNextProxy,
                                 core::NetHostText(conn->nextProxyAddress, host, sizeof host),
                                 servers[0].port));
    } else {
        conn->nextProxyAddress = NetAddress{};
        Report(sink, MakeMessage(0, msg::kResolveNoNextProxy));
    }
    // A name that did not resolve here goes on to an upstream as a name (a version-4 one gets
    // the 4a form); without an upstream the request fails.
    return dest.IsName() && conn->nextProxyVersion != 4 && conn->nextProxyVersion != 5 ? -1 : 0;
}

int ResolveNames(ConnectionInfo* conn) {
    // The shared pointers keep this settings and policy snapshot alive for the whole call, even if
    // a reconfigure installs new ones meanwhile.
    std::shared_ptr<const ServerSettings> settings = CurrentSettings();
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    return ResolveNames(conn, SystemNames(), *settings, *policy, &ServerLog());
}

// ---------------------------------------------------------------------------------------

int GetServerAlias(int socket, char* text, int* length, int mode) {
    // *length is the capacity on entry and the text length on return: with 5, `gateway` becomes
    // `gate` plus a NUL and *length becomes 4. Zero or less is refused first, since *length - 1
    // would turn into a huge size_t.
    auto copyOut = [text, length](const std::string& value) {
        if (*length <= 0) return -1;
        size_t n = value.size() < static_cast<size_t>(*length - 1)
                       ? value.size()
                       : static_cast<size_t>(*length - 1);
        std::memcpy(text, value.data(), n);
        text[n] = '\0';
        *length = static_cast<int>(n);
        return 0;
    };
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // Starts as an empty address, so the one IsIp test below covers both a failed getpeername and
    // a peer that is not IP.
    NetAddress from{};
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        from = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), size);
    if (!from.IsIp()) {
        LogMessage(MakeMessage(0, msg::kServerAliasCallFailed, "getpeername"));
        return -1;
    }
    if (from.IsInet6()) {
        // The server list holds the IPv4 addresses of socks4/sentryd lines only.
        if (mode != 1 && mode != 3) {
            LogMessage(MakeMessage(0, msg::kServerAliasNotFound));
            return -1;
        }
        return copyOut(HostNameOf(FromNetAddress(from), mode == 1, SystemNames()));
    }
    uint32_t address = ntohl(from.Inet());
    // The reverse lookup is made here whatever the reverse DNS setting says. Changing mode to 3
    // sends a failed lookup on to the dotted form below.
    if (mode == 1) {
        std::string name;
        if (SystemNames().HostByAddress(address, &name) == Resolver::Result::Found)
            return copyOut(name);
        mode = 3;
    }
    if (mode == 3) return copyOut(DottedText(address));

    // policy must stay in scope to the end: tables and found both lead into its snapshot.
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    const ServerTables& tables = *policy->servers;
    if (!tables.listExists) {
        LogMessage(MakeMessage(0, msg::kServerAliasNoTable));
        return -1;
    }
    auto found = tables.servers.find(address);
    if (found == tables.servers.end()) {
        LogMessage(MakeMessage(0, msg::kServerAliasNotFound));
        return -1;
    }
    std::string result = found->second;
    // Aliases are keyed by the name from the server list, so the address has to be looked up
    // first. Without an alias the list name is returned and the call still succeeds.
    if (mode == 2) {
        if (const std::string* alias = tables.aliases.Find(result)) {
            result = *alias;
            LogMessage(MakeMessage(0, msg::kServerAliasFound));
        }
    }
    return copyOut(result);
}

}  // namespace policy
