#include "server/core/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "resources/messages.h"
#include "server/core/chain.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/socks_codec.h"
#include "server/core/socks_wire.h"
#include "server/core/tcp.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/relay_timeout.h"
#include "server/policy/settings/settings.h"

namespace core {

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;  // host order

struct OutSocket {
    NetAddress local;  // the address it is bound to
    int socket;
};

// An association with a version-5 upstream server, through which datagrams for the
// destinations behind it travel.
struct UpstreamAssociation {
    NetAddress proxy;  // the upstream server
    NetAddress relay;  // its UDP relay address, from its reply
    char proxyName[kTextSize];
    char scratch[kTextSize];
    uint8_t flags;      // the flags byte of its reply
    IoContext control;  // the TCP control connection; its close ends the association
    int out;            // index of the out socket its datagrams use
};

// A destination the client has been permitted to send to. The out path (the out socket for a
// direct destination, the upstream association otherwise) is cached once found.
struct Permitted {
    NetAddress address;  // port 0: any port
    bool bound;          // permitted by an extension bind command
    int out;             // out socket index, or -1
    UpstreamAssociation* upstream;
};

struct Association {
    IoContext* client = nullptr;  // the pipeline's client IoContext: used, never owned
    IoContext* currentUpstreamIo = nullptr;
    std::vector<UpstreamAssociation*> upstreams;
    std::vector<Permitted> permitted;
    std::vector<OutSocket> outs;
    UpstreamAssociation* currentUpstream = nullptr;
    int currentPermitted = -1;
    int mainSocket = -1;
    // The client asked with port 0: its first datagram from its host fixes the port (RFC 1928
    // clients that do not know their UDP source yet).
    bool portFromFirstDatagram = false;
    // The policy the caches below and the permitted list were filled under.
    uint64_t policyGeneration = 0;
    // A reply changed the destination fields after the last resolution: the names of the
    // termination and accounting records are made again from the address at the end.
    bool namesStale = false;
    RelayBuffer* relay = nullptr;  // the buffer UdpRecv points into the datagram buffer

    // The poll set: [0] main socket, [1..outs] out sockets, [last] the client's TCP socket.
    // Ready sockets of one poll are served in turn before the next poll.
    std::vector<pollfd> fds;
    size_t cursor = 0;  // next entry of fds to look at; fds.size() when all were seen
    int pollMask = 0;

    // The header address of the client's last datagram and what resolving it gave: datagrams
    // to the same destination skip name resolution and proxy selection.
    bool haveLast = false;
    NetAddress lastRequested{};
    NetAddress lastResolved{};
    NetAddress lastProxyAddress{};
    uint8_t lastProxyVersion = 0;

    // The header reserve and the datagram buffer, contiguous.
    uint8_t storage[kUdpHeaderReserve + kUdpDatagramSize];
    uint8_t* Datagram() { return storage + kUdpHeaderReserve; }
};

bool SettingsClientPort() {
    return policy::CurrentSettings()->useClientPort;
}
std::atomic<bool (*)()> g_clientPortSetting{SettingsClientPort};

// The IPv6 setting in force: read per datagram, as a reconfigure may turn it.
bool Ipv6On() {
    return core::CurrentEvaluator().settings().ipv6;
}

// Hosts of one family are equal by their address bytes; an IPv4 host never equals an IPv6
// one (a v4-mapped peer is stored as IPv4).
bool SameHost(const NetAddress& a, const NetAddress& b) {
    if (a.family != b.family) return false;
    if (a.IsInet()) return a.Inet() == b.Inet();
    return a.IsInet6() && std::memcmp(a.Inet6(), b.Inet6(), 16) == 0;
}
// Host equality of permitted destinations, which a version-5 upstream may take by name.
bool SameDestinationHost(const NetAddress& a, const NetAddress& b) {
    if (a.IsName() && b.IsName()) return strncasecmp(a.Name(), b.Name(), kHostNameSize) == 0;
    return SameHost(a, b);
}
bool SameHostPort(const NetAddress& a, const NetAddress& b) {
    return SameHost(a, b) && a.port == b.port;
}
bool SameAddress(const NetAddress& a, const NetAddress& b) {
    if (a.family != b.family || a.port != b.port) return false;
    if (a.IsIp()) return SameHost(a, b);
    return std::strncmp(a.Name(), b.Name(), kHostNameSize) == 0;
}
// The expected source of an association given as a name whose text is a numeric IPv4
// address (PySocks, for one, sends "0" as a name) is that address, and with the IPv6 setting
// an IPv6 text too; other names are left as they are, and never looked up.
NetAddress NumericSource(const NetAddress& a) {
    if (!a.IsName()) return a;
    NetAddress out{};
    in_addr parsed;
    in6_addr parsed6;
    if (inet_aton(a.Name(), &parsed) != 0) {
        out.SetInet(parsed.s_addr, a.port);
    } else if (Ipv6On() && inet_pton(AF_INET6, a.Name(), &parsed6) == 1) {
        out.SetInet6(parsed6.s6_addr, a.port);
    } else {
        return a;
    }
    return out;
}

// The unspecified or loopback address of either family.
bool AnyOrLoopback(const NetAddress& a) {
    if (a.IsInet()) return a.Inet() == 0 || a.Inet() == htonl(kLoopback);
    return a.IsInet6() && (std::memcmp(a.Inet6(), &in6addr_any, 16) == 0 ||
                           std::memcmp(a.Inet6(), &in6addr_loopback, 16) == 0);
}

// The client's own host, 0.0.0.0 or 127.0.0.1 (and :: or ::1, which only the IPv6 setting
// lets through the request decoder).
bool ClientsHost(const NetAddress& a, const ConnectionInfo* conn) {
    return AnyOrLoopback(a) || SameHost(a, conn->clientAddress);
}

// The unspecified address of the family of `a` (IPv4 unless it is IPv6), port 0.
NetAddress AnyAddressLike(const NetAddress& a) {
    NetAddress any{};
    if (a.IsInet6())
        any.SetInet6(in6addr_any.s6_addr, 0);
    else
        any.SetInet(0, 0);
    return any;
}

// Logs an (address, port) message only when it would be emitted: formatting the address is
// the costly part on the per-datagram paths.
void LogAddress(zqlog::MessageId message, const NetAddress& a) {
    if (!zqlog::Enabled(message.category, message.level)) return;
    char text[kHostNameSize];
    Log(message, NetHostText(a, text, sizeof text), NetAddressPort(a));
}

int BindTo(int sock, const NetAddress& a) {
    sockaddr_storage s;
    socklen_t length = a.ToSockaddrStorage(&s);
    return bind(sock, reinterpret_cast<sockaddr*>(&s), length);
}

int LocalAddress(int sock, NetAddress* out) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&s), &len) < 0) return -1;
    *out = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&s), len);
    return 0;
}

// A datagram socket of the family of `a`. An IPv6 one carries IPv6 only: IPv4 peers have a
// socket of their own, which may hold the same port (use-client-port).
int DatagramSocketFor(const NetAddress& a) {
    if (!a.IsInet6()) return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (sock >= 0 && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// True when the peer of a TCP socket has closed (or the socket failed).
bool ControlClosed(int sock) {
    if (sock < 0) return true;
    char c;
    ssize_t r = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Runs a datagram hook (operation 5 or 6) of `io` over data[0..length). Returns 0 with the
// hook's malloc'd result in *out, or -1.
int RunHook(IoContext* io, int operation, uint8_t* data, uint32_t length, IoDescriptor* out) {
    IoDescriptor in{data, length, length};
    *out = IoDescriptor{nullptr, 0, 0};
    if (io->encapsulate(&in, out, operation, io->moduleContext) < 0) {
        std::free(out->data);
        *out = IoDescriptor{nullptr, 0, 0};
        return -1;
    }
    return 0;
}

// Decodes the datagram of `length` bytes in the buffer in place with `io`'s hook. The new
// length, or -1 (also for a result that does not fit the buffer).
int DecodeInPlace(Association* u, IoContext* io, int length) {
    IoDescriptor out;
    if (RunHook(io, kIoDecodeDatagram, u->Datagram(), uint32_t(length), &out) < 0) return -1;
    int n = -1;
    if (out.length <= kUdpDatagramSize) {
        if (out.length) std::memcpy(u->Datagram(), out.data, out.length);
        n = int(out.length);
    }
    std::free(out.data);
    return n;
}

// ---- out sockets ------------------------------------------------------------------------

// The interface `SelectRoute` gives for `target`, port 0: one of the target's family, else
// the unspecified address of that family (0.0.0.0 or ::).
NetAddress InterfaceFor(const NetAddress& target, char* hostText) {
    NetAddress iface{};
    NetAddress any = AnyAddressLike(target);
    if (core::CurrentEvaluator().selectRoute(&target, hostText, &iface) < 0 ||
        iface.family != any.family)
        iface = any;
    iface.port = 0;
    return iface;
}

int FindOutSocket(const Association* u, const NetAddress& iface) {
    for (size_t i = 0; i < u->outs.size(); ++i)
        if (SameHost(u->outs[i].local, iface)) return int(i);
    return -1;
}

// The out socket for `target`: the one bound to the interface that serves it, of the
// target's family, created on first use (bound to the client's UDP port when use-client-port
// is set); an association that reaches both families has an IPv4 and an IPv6 one. Index or
// -1.
int OutSocketFor(Association* u, ConnectionInfo* conn, const NetAddress& target, char* hostText) {
    NetAddress wanted = InterfaceFor(target, hostText);
    int found = FindOutSocket(u, wanted);
    if (found < 0) {
        wanted.port = conn->useClientPort;
        int sock = DatagramSocketFor(wanted);
        if (sock < 0) {
            LogAddress(msg::kUdpOutSocketFailed, wanted);
            return -1;
        }
        if (BindTo(sock, wanted) < 0) {
            LogAddress(msg::kUdpOutBindFailed, wanted);
            NetAddress any = wanted;
            any.port = 0;
            if (conn->useClientPort != 0 || BindTo(sock, any) < 0) {
                close(sock);
                return -1;
            }
        }
        OutSocket out{};
        out.socket = sock;
        if (LocalAddress(sock, &out.local) < 0) out.local = wanted;
        try {
            u->outs.push_back(out);
            u->fds.reserve(u->outs.size() + 2);
        } catch (const std::bad_alloc&) {
            Log(msg::kUdpRouteCacheFailed);
            close(sock);
            return -1;
        }
        u->cursor = u->fds.size();  // the next receive polls the new socket too
        found = int(u->outs.size() - 1);
    }
    conn->outboundAddress = u->outs[size_t(found)].local;
    LogAddress(msg::kUdpOutInterface, conn->outboundAddress);
    return found;
}

// ---- upstream associations ----------------------------------------------------------------

void FreeUpstream(Association* u, UpstreamAssociation* a) {
    for (Permitted& p : u->permitted)
        if (p.upstream == a) p.upstream = nullptr;
    if (u->currentUpstream == a) {
        u->currentUpstream = nullptr;
        u->currentUpstreamIo = nullptr;
    }
    IoRelease(&a->control);
    delete a;
}

void UnlinkUpstream(Association* u, size_t index) {
    UpstreamAssociation* a = u->upstreams[index];
    u->upstreams.erase(u->upstreams.begin() + long(index));
    FreeUpstream(u, a);
}

// The live association with the connection's next proxy, or null. Dead ones met on the way
// are removed.
UpstreamAssociation* FindUpstream(Association* u, const ConnectionInfo* conn) {
    for (size_t i = 0; i < u->upstreams.size(); ++i) {
        UpstreamAssociation* a = u->upstreams[i];
        if (!SameHostPort(a->proxy, conn->nextProxyAddress)) continue;
        if (ControlClosed(a->control.socket)) {
            UnlinkUpstream(u, i);
            return nullptr;
        }
        return a;
    }
    return nullptr;
}

// Finds or creates the association with the connection's next proxy (a version-5 server).
UpstreamAssociation* UpstreamFor(Association* u, ConnectionInfo* conn) {
    UpstreamAssociation* a = FindUpstream(u, conn);
    if (a) return a;
    a = new (std::nothrow) UpstreamAssociation{};
    if (a == nullptr) {
        Log(msg::kUdpProxyNoMemory);
        return nullptr;
    }
    a->proxy = conn->nextProxyAddress;
    std::memcpy(a->proxyName, conn->nextProxyName, sizeof a->proxyName);
    IoPrepare(&a->control);
    a->control.socket =
        socket(a->proxy.IsInet6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a->out = a->control.socket < 0 ? -1 : OutSocketFor(u, conn, a->proxy, a->proxyName);
    if (a->out < 0) {
        Log(msg::kUdpNoProxySocket);
        FreeUpstream(u, a);
        return nullptr;
    }
    // The upstream is told the address our datagrams will come from.
    NetAddress from = u->outs[size_t(a->out)].local;
    if (UpstreamConnect(a, &a->control, conn, a->scratch, &from, &a->relay) < 0) {
        Log(msg::kUdpChainExchangeFailed);
        FreeUpstream(u, a);
        return nullptr;
    }
    a->flags = conn->nextProxyFlags;
    // A relay address without a host means the server's own address.
    if (!a->relay.IsIp() || SameHost(a->relay, AnyAddressLike(a->relay))) {
        uint16_t port = a->relay.port;
        a->relay = a->proxy;
        a->relay.port = port;
    }
    // A relay of the other family than the control connection's takes an out socket of its
    // own family.
    if (a->relay.family != u->outs[size_t(a->out)].local.family) {
        a->out = OutSocketFor(u, conn, a->relay, a->proxyName);
        if (a->out < 0) {
            Log(msg::kUdpNoProxySocket);
            FreeUpstream(u, a);
            return nullptr;
        }
    }
    try {
        u->upstreams.push_back(a);
    } catch (const std::bad_alloc&) {
        Log(msg::kUdpProxyNoMemory);
        FreeUpstream(u, a);
        return nullptr;
    }
    return a;
}

// ---- permitted destinations ---------------------------------------------------------------

// The permitted entry for the connection's destination with its out path: host equal and
// (unless hostOnly) the entry's port 0 or equal; the out path as the connection's next proxy
// says. arrivedOn, when not negative, is the out socket a direct reply came in on. Index, or
// -1 after 1248, 1249 or 1250.
int CheckCache(Association* u, ConnectionInfo* conn, bool hostOnly, int arrivedOn) {
    const NetAddress& dest = conn->destAddress;
    int index = -1;
    for (size_t i = 0; i < u->permitted.size(); ++i) {
        const Permitted& p = u->permitted[i];
        if (!SameDestinationHost(p.address, dest)) continue;
        if (hostOnly || p.address.port == 0 || p.address.port == dest.port) {
            // Route lines may send two ports of one host through different interfaces: a reply
            // belongs to the entry whose out socket it came in on.
            if (index < 0) index = int(i);
            if (arrivedOn < 0 || p.out == arrivedOn) {
                index = int(i);
                break;
            }
        }
    }
    if (index < 0) {
        LogAddress(msg::kUdpCacheMiss, dest);
        return -1;
    }
    Permitted& p = u->permitted[size_t(index)];
    if (conn->nextProxyVersion == 5) {
        UpstreamAssociation* a = FindUpstream(u, conn);
        if (a == nullptr) {
            LogAddress(msg::kUdpCacheWrongServer, dest);
            return -1;
        }
        if (a->out < 0) {
            LogAddress(msg::kUdpCacheWrongRoute, dest);
            return -1;
        }
        p.upstream = a;
        return index;
    }
    if (p.out < 0) {
        char host[kTextSize];
        std::memcpy(host, conn->destHost, sizeof host);
        p.out = FindOutSocket(u, InterfaceFor(dest, host));
    }
    if (p.out < 0 || (arrivedOn >= 0 && p.out != arrivedOn)) {
        LogAddress(msg::kUdpCacheWrongRoute, dest);
        return -1;
    }
    return index;
}

// Adds the connection's destination to the permitted list. Index or -1 (1252).
int AddPermitted(Association* u, const NetAddress& address, bool bound) {
    try {
        u->permitted.push_back(Permitted{address, bound, -1, nullptr});
    } catch (const std::bad_alloc&) {
        Log(msg::kUdpAuthCacheNoMemory);
        return -1;
    }
    return int(u->permitted.size() - 1);
}

// After a reconfigure, the destinations the client was permitted to send to (except those an
// extension command bound), their routes and the cached proxy choice are judged anew.
void ForgetOldPolicy(Association* u) {
    uint64_t now = PolicyGeneration();
    if (u->policyGeneration == now) return;
    u->policyGeneration = now;
    u->haveLast = false;
    std::erase_if(u->permitted, [](const Permitted& p) { return !p.bound; });
}

// The destination of a client datagram, resolved and with its next proxy chosen. 0 or -1.
int ResolveDestination(Association* u, ConnectionInfo* conn, const NetAddress& requested) {
    if (u->haveLast && SameAddress(requested, u->lastRequested)) {
        conn->destAddress = u->lastResolved;
        conn->nextProxyVersion = u->lastProxyVersion;
        conn->nextProxyAddress = u->lastProxyAddress;
        return 0;
    }
    u->haveLast = false;
    conn->destAddress = requested;
    if (core::CurrentEvaluator().resolveNames(conn) < 0) return -1;
    u->haveLast = true;
    u->lastRequested = requested;
    u->lastResolved = conn->destAddress;
    u->lastProxyVersion = conn->nextProxyVersion;
    u->lastProxyAddress = conn->nextProxyAddress;
    u->namesStale = false;
    return 0;
}

// ---- receiving ----------------------------------------------------------------------------

// A datagram of `length` bytes from `from` on the main socket. The data length (> 0) with
// *data set, or -1 when the datagram is dropped.
int ClientReceive(Association* u, ConnectionInfo* conn, const NetAddress& from, int length,
                  uint8_t** data) {
    if (u->portFromFirstDatagram && SameHost(from, conn->clientAddress)) {
        u->portFromFirstDatagram = false;
        conn->clientAddress.port = from.port;
    }
    if (!SameHostPort(from, conn->clientAddress)) {
        LogAddress(msg::kUdpClientNotClient, from);
        return -1;
    }
    if (u->client->encapsulate && (length = DecodeInPlace(u, u->client, length)) < 0) {
        Log(msg::kUdpClientDecodeFailed);
        return -1;
    }
    if (length <= 10) {
        Log(msg::kUdpClientTooShort);
        return -1;
    }
    NetAddress requested{};
    int headerLength = UdpHeaderLength(u->Datagram(), size_t(length), Ipv6On(), &requested);
    if (headerLength < 0) {
        Log(msg::kUdpClientBadAddress);
        return -1;
    }
    int dataLength = length - headerLength;
    if (dataLength <= 0) {  // a header without data cannot travel through the relay
        Log(msg::kUdpClientTooShort);
        return -1;
    }
    ForgetOldPolicy(u);
    if (ResolveDestination(u, conn, requested) < 0) return -1;
    int index = CheckCache(u, conn, false, -1);
    if (index < 0) {
        for (size_t i = 0; i < u->permitted.size() && index < 0; ++i) {
            const Permitted& p = u->permitted[i];
            if (SameDestinationHost(p.address, conn->destAddress) &&
                (p.address.port == 0 || p.address.port == conn->destAddress.port))
                index = int(i);
        }
        if (index < 0) {
            if (core::CurrentEvaluator().checkAuthorization(conn, 0) != 0) {
                Log(msg::kUdpDenied);
                Log(msg::kUdpClientSendDenied);
                return -1;
            }
            index = AddPermitted(u, conn->destAddress, false);
            if (index < 0) return -1;
        }
    }
    u->currentPermitted = index;
    u->currentUpstream = nullptr;
    u->currentUpstreamIo = nullptr;
    *data = u->Datagram() + headerLength;
    Log(msg::kUdpClientValid, dataLength);
    return dataLength;
}

// A datagram from `from` on out socket `out`. The data length (> 0) with *data set, or -1.
int ServerReceive(Association* u, ConnectionInfo* conn, int out, const NetAddress& from, int length,
                  uint8_t** data) {
    conn->destAddress = from;
    u->namesStale = true;
    UpstreamAssociation* via = nullptr;
    for (size_t i = 0; i < u->upstreams.size(); ++i) {
        UpstreamAssociation* a = u->upstreams[i];
        if (!SameHostPort(a->relay, from)) continue;
        if (ControlClosed(a->control.socket)) {
            UnlinkUpstream(u, i);
            Log(msg::kUdpServerDead);
            return -1;
        }
        via = a;
        break;
    }
    u->currentUpstream = via;
    u->currentUpstreamIo = via ? &via->control : nullptr;
    if (via) {
        conn->nextProxyVersion = 5;
        conn->nextProxyAddress = via->proxy;
    } else {
        conn->nextProxyVersion = 0;
    }
    if (via && via->control.encapsulate && (length = DecodeInPlace(u, &via->control, length)) < 0) {
        Log(msg::kUdpServerDecodeFailed);
        return -1;
    }
    uint8_t* start = u->Datagram();
    if (via) {
        NetAddress source{};
        int headerLength = UdpHeaderLength(start, size_t(length), Ipv6On(), &source);
        if (headerLength < 0) {
            Log(msg::kUdpServerBadAddress);
            return -1;
        }
        conn->destAddress = source;
        start += headerLength;
        length -= headerLength;
    }
    if (length <= 0) return -1;
    if (CheckCache(u, conn, true, via ? -1 : out) < 0) return -1;
    *data = start;
    Log(msg::kUdpServerValid, length);
    return length;
}

// ---- extension commands -------------------------------------------------------------------

bool UnusableDestination(const NetAddress& a) {
    if (a.IsName()) return a.Name()[0] == '\0';
    return !a.IsIp() || AnyOrLoopback(a);
}

// Reads and answers one extension command on the client's TCP connection. 0, or -1 when the
// association must end (unreadable request, reply not sent).
int ExtensionCommand(Association* u, ConnectionInfo* conn) {
    NetAddress dest{};
    uint8_t version = 0, command = 0, flags = 0;
    if (lsReadClientRequest(u->client->socket, u->client, &dest, &version, &command, &flags) < 0) {
        Log(msg::kUdpCommandReadFailed);
        return -1;
    }
    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kUdpCommandRead, int(command), NetHostText(dest, text, sizeof text),
            NetAddressPort(dest));
    }
    conn->outboundAddress.SetInet(0, 0);
    int code = socks::kReplyCommandNotSupported;
    u->haveLast = false;  // the commands below may rewrite the destination fields
    if (command == 193) {
        Log(msg::kUdpCommandUseClientPort);
        if (ClientsHost(dest, conn)) {
            conn->useClientPort = dest.port;
            code = socks::kReplySucceeded;
        }
    } else if (command == 194 || command == 195) {
        Log(command == 194 ? msg::kUdpCommandBind : msg::kUdpCommandGetsockname);
        conn->destAddress = dest;
        if (UnusableDestination(dest)) {
            code = socks::kReplyAddressTypeNotSupported;
        } else if (core::CurrentEvaluator().resolveNames(conn) < 0) {
            // the code stays: command not supported
        } else if (conn->destAddress.IsIp() && UnusableDestination(conn->destAddress)) {
            code = socks::kReplyAddressTypeNotSupported;  // a name for this host
        } else if (command == 194) {
            if (core::CurrentEvaluator().checkAuthorization(conn, 0) != 0) {
                Log(msg::kUdpCommandBindDenied);
                code = socks::kReplyNotAllowed;
            } else if (conn->nextProxyVersion == 5) {
                UpstreamAssociation* a = UpstreamFor(u, conn);
                if (a == nullptr) {
                    LogAddress(msg::kUdpCommandProxyUnreachable, conn->nextProxyAddress);
                } else if (AddPermitted(u, conn->destAddress, true) >= 0) {
                    u->permitted.back().upstream = a;
                    conn->outboundAddress = u->outs[size_t(a->out)].local;
                    uint8_t c = 0, f = 0;
                    code = socks::kReplySucceeded;
                    if ((a->flags & 4) && UdpUpstreamCommand(a->control.socket, &a->control, conn,
                                                             5, 194, &c, &f) < 0)
                        code = c ? int(c) : int(socks::kReplyGeneralFailure);
                }
            } else {
                char host[kTextSize];
                std::memcpy(host, conn->destHost, sizeof host);
                int out = OutSocketFor(u, conn, conn->destAddress, host);
                if (out < 0) {
                    LogAddress(msg::kUdpCommandOutSocketFailed, conn->destAddress);
                } else if (AddPermitted(u, conn->destAddress, true) >= 0) {
                    u->permitted.back().out = out;
                    code = socks::kReplySucceeded;
                }
            }
        } else {
            int index = CheckCache(u, conn, false, -1);
            if (index >= 0) {
                const Permitted& p = u->permitted[size_t(index)];
                if (p.upstream) {
                    conn->outboundAddress = u->outs[size_t(p.upstream->out)].local;
                    uint8_t c = 0, f = 0;
                    code = socks::kReplySucceeded;
                    if ((p.upstream->flags & 4) &&
                        UdpUpstreamCommand(p.upstream->control.socket, &p.upstream->control, conn,
                                           5, 195, &c, &f) < 0)
                        code = c ? int(c) : int(socks::kReplyGeneralFailure);
                } else {
                    conn->outboundAddress = u->outs[size_t(p.out)].local;
                    code = socks::kReplySucceeded;
                }
            }
        }
    } else {
        Log(msg::kUdpCommandUnknown);
    }
    if (lsSendResponse(u->client->socket, u->client, &conn->outboundAddress, 5, code, 0, nullptr) <
        0)
        return -1;
    return 0;
}

int EndAssociation(Association* u, ConnectionInfo* conn, RelayBuffer* buffer) {
    // The accounting record names the destination the termination record names: its host
    // too, which resolving an address leaves empty.
    if (u->namesStale) {
        conn->destHost[0] = '\0';
        core::CurrentEvaluator().fillServiceText(conn->destService, conn->destAddress.port);
    }
    if (conn->destAddress.IsIp()) core::CurrentEvaluator().fillEmptyNames(conn);
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
    u->relay = nullptr;
    return -1;
}

}  // namespace

// ---- handlers -------------------------------------------------------------------------------

int UdpHeaderLength(const uint8_t* datagram, size_t size, bool ipv6, NetAddress* address) {
    // The type byte decides, not the family decoded: a v4-mapped address in a type-4 header
    // is stored as IPv4, and without the setting that header is still refused.
    if (size < 4 || (datagram[3] == socks::kAtypInet6 && !ipv6)) return -1;
    size_t used = 0;
    if (socks::DecodeSocks5Address(datagram + 3, size - 3, address, &used) != socks::Decode::kOk)
        return -1;
    return int(3 + used);
}

int UdpRecv(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int* direction) {
    Association* u = static_cast<Association*>(context);
    u->relay = buffer;
    int mask = *direction;
    for (;;) {
        if (u->cursor >= u->fds.size() || mask != u->pollMask) {
            u->fds.resize(u->outs.size() + 2);
            bool outer = (mask & kDirToClient) != 0;
            bool inner = (mask & kDirToServer) != 0;
            if (outer) Log(msg::kUdpSelectOuter);
            if (inner) Log(msg::kUdpSelectInner);
            u->fds[0] = pollfd{inner ? u->mainSocket : -1, POLLIN, 0};
            for (size_t i = 0; i < u->outs.size(); ++i)
                u->fds[i + 1] = pollfd{outer ? u->outs[i].socket : -1, POLLIN, 0};
            u->fds.back() = pollfd{u->client->socket, POLLIN, 0};
            Log(msg::kUdpSelecting);
            int seconds = RelayTimeoutSeconds();
            int timeoutMs = seconds <= 0 ? 0 : seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
            int r = poll(u->fds.data(), nfds_t(u->fds.size()), timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                Log(msg::kUdpSelectFailed);
                return EndAssociation(u, conn, buffer);
            }
            if (r == 0) {
                Log(msg::kUdpInactivityTimeout);
                return EndAssociation(u, conn, buffer);
            }
            u->cursor = 0;
            u->pollMask = mask;
        }
        const size_t last = u->fds.size() - 1;
        while (u->cursor < last) {
            size_t i = u->cursor++;
            if (u->fds[i].fd < 0 || !(u->fds[i].revents & (POLLIN | POLLERR))) continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n;
            do {
                fromLength = sizeof from;
                n = recvfrom(u->fds[i].fd, u->Datagram(), kUdpDatagramSize, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // Nothing there after all, or an ICMP error a destination caused: not the end.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
                Log(msg::kUdpRecvFailed);
                return EndAssociation(u, conn, buffer);
            }
            NetAddress sender =
                NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLength);
            LogAddress(msg::kUdpReceived, sender);
            uint8_t* data = nullptr;
            int length = i == 0 ? ClientReceive(u, conn, sender, int(n), &data)
                                : ServerReceive(u, conn, int(i - 1), sender, int(n), &data);
            if (length > 0) {
                buffer->data = data;
                buffer->capacity = uint32_t(length);
                buffer->length = uint32_t(length);
                *direction = i == 0 ? kDirToServer : kDirToClient;
                return length;
            }
        }
        bool clientReady = u->cursor == last && u->fds[last].revents != 0;
        u->cursor = u->fds.size();
        if (clientReady) {
            if (conn->requestFlags == 0 || ExtensionCommand(u, conn) < 0) {
                Log(msg::kUdpClientClosed);
                return EndAssociation(u, conn, buffer);
            }
        }
    }
}

int UdpSend(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int direction) {
    Association* u = static_cast<Association*>(context);
    uint8_t* const begin = u->Datagram();
    uint8_t* data = buffer->data;
    uint32_t length = buffer->length;
    buffer->length = 0;
    if (length == 0) return 1;
    bool inside = data >= begin && data <= begin + kUdpDatagramSize &&
                  length <= uint32_t(begin + kUdpDatagramSize - data);
    if (!inside) {
        // A filter's own block: it must fit the datagram buffer like any received datagram.
        if (data == nullptr || length > kUdpDatagramSize) {
            errno = EMSGSIZE;
            Log(msg::kUdpSendtoFailed);
            return int(length > INT_MAX ? INT_MAX : length);
        }
        std::memmove(begin, data, length);
        data = begin;
    }

    NetAddress target;
    int sock;
    IoContext* io;
    bool header;
    if (direction == kDirToClient) {
        target = conn->clientAddress;
        sock = u->mainSocket;
        io = u->client;
        header = true;
    } else if (conn->nextProxyVersion == 5) {
        UpstreamAssociation* a = UpstreamFor(u, conn);
        if (a == nullptr) {
            LogAddress(msg::kUdpSendConnectFailed, conn->nextProxyAddress);
            return -1;
        }
        if (u->currentPermitted >= 0 && size_t(u->currentPermitted) < u->permitted.size())
            u->permitted[size_t(u->currentPermitted)].upstream = a;
        target = a->relay;
        sock = u->outs[size_t(a->out)].socket;
        io = &a->control;
        header = true;
    } else {
        target = conn->destAddress;
        int out = -1;
        Permitted* p = u->currentPermitted >= 0 && size_t(u->currentPermitted) < u->permitted.size()
                           ? &u->permitted[size_t(u->currentPermitted)]
                           : nullptr;
        if (p && p->out >= 0 && SameHost(p->address, target)) out = p->out;
        if (out < 0) {
            char host[kTextSize];
            std::memcpy(host, conn->destHost, sizeof host);
            out = OutSocketFor(u, conn, target, host);
            if (out < 0) return int(length);  // like a failed sendto: the association goes on
            if (p && SameHost(p->address, target)) p->out = out;
        }
        sock = u->outs[size_t(out)].socket;
        io = nullptr;
        header = false;
    }
    LogAddress(msg::kUdpSending, target);

    if (header) {
        socks::WireBuffer coded;
        if (!socks::EncodeSocks5Address(&coded, conn->destAddress)) {
            Log(msg::kUdpSendHeaderFailed);
            return -1;
        }
        // The reserve in front of the buffer takes the longest header.
        uint32_t headerLength = uint32_t(3 + coded.length);
        data -= headerLength;
        data[0] = data[1] = data[2] = 0;
        std::memcpy(data + 3, coded.data, coded.length);
        length += headerLength;
    }

    IoDescriptor encoded{nullptr, 0, 0};
    if (io && io->encapsulate) {
        if (RunHook(io, kIoEncodeDatagram, data, length, &encoded) < 0) {
            Log(msg::kUdpSendEncodeFailed);
            return -1;
        }
        data = encoded.data;
        length = encoded.length;
    }
    Log(msg::kUdpSendLength, int(length));
    sockaddr_storage to;
    socklen_t toLength = target.ToSockaddrStorage(&to);
    ssize_t sent;
    do {
        sent = sendto(sock, data, length, 0, reinterpret_cast<sockaddr*>(&to), toLength);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        Log(msg::kUdpSendtoFailed);
    } else if (direction == kDirToClient) {
        LogAddress(msg::kUdpClientReceived, conn->destAddress);
    } else {
        LogAddress(msg::kUdpClientSent, target);
    }
    std::free(encoded.data);
    return length > INT_MAX ? INT_MAX : int(length);
}

int UdpClose(ConnectionInfo* conn, void* context) {
    Association* u = static_cast<Association*>(context);
    if (u == nullptr) return -1;
    if (u->mainSocket >= 0) close(u->mainSocket);
    for (const OutSocket& o : u->outs) close(o.socket);
    for (UpstreamAssociation* a : u->upstreams) {
        IoRelease(&a->control);
        delete a;
    }
    u->upstreams.clear();
    if (zqlog::Enabled(core::kMisc, core::kInfo)) {
        char a[kHostNameSize], b[kHostNameSize];
        Log(msg::kUdpEnded, NetHostText(conn->clientAddress, a, sizeof a),
            NetAddressPort(conn->clientAddress), NetHostText(conn->destAddress, b, sizeof b),
            NetAddressPort(conn->destAddress), conn->userName,
            static_cast<unsigned long long>(conn->bytesOut),
            static_cast<unsigned long long>(conn->bytesIn));
    }
    if (u->relay) *u->relay = RelayBuffer{};
    delete u;
    return 0;
}

int UdpSetup(void*, IoContext* client, ConnectionInfo* conn, CommandOps* ops) {
    ops->context = nullptr;
    const NetAddress requested = NumericSource(conn->destAddress);
    conn->destAddress = requested;
    const int requestFlags = conn->requestFlags;
    char a[kHostNameSize];

    // Refusals before the association exists answer on the client socket directly.
    auto refuse = [&](int code, int result) {
        lsSendResponse(client->socket, client, &conn->localAddress, 5, code, requestFlags, nullptr);
        return result;
    };
    if (!ClientsHost(requested, conn))
        return refuse(socks::kReplyAddressTypeNotSupported, kPipelineFailure);
    if (requested.port != 0) {
        conn->clientAddress.port = requested.port;
        conn->destAddress = conn->clientAddress;
    }
    if (core::CurrentEvaluator().checkAuthorization(conn, 0) != 0) {
        Log(msg::kUdpSetupDenied);
        return refuse(socks::kReplyNotAllowed, kPipelineDenied);
    }
    Association* u = new (std::nothrow) Association;
    if (u == nullptr) {
        Log(msg::kUdpSetupNoMemory);
        return refuse(socks::kReplyGeneralFailure, kPipelineFailure);
    }
    u->client = client;
    u->portFromFirstDatagram = requested.port == 0;
    u->policyGeneration = PolicyGeneration();
    Log(msg::kUdpRequest, NetHostText(conn->clientAddress, a, sizeof a),
        NetAddressPort(conn->clientAddress), conn->userName);

    int result = kPipelineFailure;
    int code = socks::kReplyGeneralFailure;
    NetAddress local = conn->localAddress;
    local.port = 0;
    // The relay address is in the client's family: the address the client connected to.
    u->mainSocket = DatagramSocketFor(local);
    if (u->mainSocket < 0) LogAddress(msg::kUdpOutSocketFailed, local);
    bool bound = false;
    if (u->mainSocket >= 0) {
        bound = BindTo(u->mainSocket, local) == 0;
        if (!bound) {
            LogAddress(msg::kUdpOutBindFailed, local);
            bound = BindTo(u->mainSocket, local) == 0;
        }
    }
    NetAddress relay{};
    if (!bound) {
        Log(msg::kUdpSocketFailed);
    } else if (LocalAddress(u->mainSocket, &relay) < 0) {
        Log(msg::kUdpGetsocknameFailed);
    } else {
        conn->localAddress.port = relay.port;
        if ((requestFlags & 0x04) || g_clientPortSetting.load()()) {
            if (ClientsHost(conn->destAddress, conn)) conn->useClientPort = conn->destAddress.port;
        }
        if (lsSendResponse(client->socket, client, &conn->localAddress, 5, socks::kReplySucceeded,
                           requestFlags & 7, nullptr) < 0) {
            Log(msg::kUdpResponseFailed);
            result = kPipelineNetworkFailure;
        } else {
            Log(msg::kUdpEstablished, NetHostText(conn->clientAddress, a, sizeof a),
                NetAddressPort(conn->clientAddress), conn->userName);
            *ops = CommandOps{u, UdpSend, UdpRecv, UdpClose};
            return 0;
        }
    }
    if (result != kPipelineNetworkFailure)
        lsSendResponse(client->socket, client, &conn->localAddress, 5, code, requestFlags, nullptr);
    UdpClose(conn, u);
    return result;
}

void SetUdpClientPortSetting(bool (*setting)()) {
    g_clientPortSetting = setting ? setting : SettingsClientPort;
}

void RegisterUdpAndChaining() {
    Handlers(HandlerKind::kCommand).Register(3, "udp", nullptr, 0, AsHandler(UdpSetup));
    SetUpstreamConnect(UpstreamConnect);
}

}  // namespace core
