/*
 * Carries a client's request to another SOCKS server, with the connection's ConnectionInfo as the
 * state shared by the steps. UpstreamConnect settles which destination the upstream can carry,
 * then binds and connects, then negotiates, then reads the reply; each stage relies on the one
 * before. The candidate loop tells BindAndConnect its target through conn->nextProxyAddress, which
 * must therefore be set first. Either of them may replace the socket, so the descriptor has to be
 * read again from upstream->socket afterwards. Both public functions fail through Refused, which
 * sets errno last.
 */
#include "server/core/chain.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/log.h"
#include "server/core/socks_wire.h"
#include "server/policy/names.h"

namespace core {

namespace {

void HostName(char* text, const NetAddress& address) {
    policy::FillHostName(text, &address);
}

// Belongs at the very end of a failure path, since logging and system calls made before it may
// change errno.
int Refused() {
    errno = ECONNREFUSED;
    return -1;
}

// Makes *sock a socket of the next proxy's family, of the same type (replacing it when it is
// of the other family). 0 or -1.
int SocketForProxy(int* sock, const ConnectionInfo* conn) {
    int family = conn->nextProxyAddress.IsInet6() ? AF_INET6 : AF_INET;
    int domain = 0, type = SOCK_STREAM;
    socklen_t length = sizeof domain;
    // A failed query leaves domain at 0, which matches neither family, so the socket is then
    // replaced like one of the wrong family.
    if (getsockopt(*sock, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == family)
        return 0;
    // The previous getsockopt may have written to length, so it is set again before reuse.
    length = sizeof type;
    getsockopt(*sock, SOL_SOCKET, SO_TYPE, &type, &length);
    // The new socket is opened before the old one is closed: on failure *sock is still open and
    // still the caller's to close.
    int fresh = socket(family, type | SOCK_CLOEXEC, 0);
    if (fresh < 0) return -1;
    close(*sock);
    *sock = fresh;
    return 0;
}

// Binds `sock` to the interface that serves the next proxy (the any address of its family
// when none of that family does) and connects it there. 0, -1 for a failed bind (*bindFailed
// set), -1 for a failed connect.
int BindAndConnect(int* sock, ConnectionInfo* conn, bool* bindFailed) {
    *bindFailed = false;
    const NetAddress& proxy = conn->nextProxyAddress;
    // Having no usable socket is reported as a failed bind, which ends the caller's candidate
    // loop.
    if (SocketForProxy(sock, conn) < 0) {
        *bindFailed = true;
        return -1;
    }
    NetAddress local{};
    bool routed = core::CurrentEvaluator().selectRoute(&proxy, conn->nextProxyName, &local) >= 0;
    // A route of the other family cannot be bound on this socket. With an IPv6 proxy and an IPv4
    // route, local becomes the IPv6 any address.
    if (!routed || local.family != proxy.family) {
        static const uint8_t kAny6[16] = {};
        if (proxy.IsInet6()) {
            local.SetInet6(kAny6, 0);
        } else {
            local.SetInet(0, 0);
        }
    }
    // Port 0 lets the kernel choose a free local port, whatever port the route lookup left here.
    local.port = 0;
    sockaddr_storage l, d;
    socklen_t localLength = local.ToSockaddrStorage(&l);
    if (bind(*sock, reinterpret_cast<sockaddr*>(&l), localLength) < 0) {
        *bindFailed = true;
        return -1;
    }
    socklen_t proxyLength = proxy.ToSockaddrStorage(&d);
    int r;
    do {
        r = connect(*sock, reinterpret_cast<sockaddr*>(&d), proxyLength);
    } while (r < 0 && errno == EINTR);
    return r;
}

// What a version-4 upstream is asked for: it carries IPv4 addresses and names only, so an
// IPv6 destination becomes an IPv4 address of the name the client asked for, when it has
// one. False (logged) when there is none: the request is refused.
bool Socks4Destination(const ConnectionInfo* conn, const NetAddress& dest, NetAddress* out) {
    *out = dest;
    if (conn->nextProxyVersion != 4 || !dest.IsInet6()) return true;
    // With both families off and a maximum of 1, the only successful count is 1, and *out then
    // holds an IPv4 address with the port of dest.
    if (conn->requestedName[0] != '\0' &&
        core::ResolveAddresses(conn->requestedName, dest.port, false, out, 1) == 1)
        return true;
    char proxy[kEndpointTextSize], destText[kAddressTextSize];
    const char* named = conn->requestedName[0] != '\0'
                            ? conn->requestedName
                            : NetAddressText(dest, destText, sizeof destText);
    Log(msg::kChainSocks4NoInet6, NetHostText(conn->nextProxyAddress, proxy, sizeof proxy),
        NetAddressPort(conn->nextProxyAddress), named);
    return false;
}

void LogProxy(zqlog::MessageId message, const NetAddress& a) {
    if (!zqlog::Enabled(message.category, message.level)) return;
    char text[kHostNameSize];
    Log(message, NetHostText(a, text, sizeof text), NetAddressPort(a));
}

}  // namespace

int UpstreamConnect(void*, IoContext* upstream, ConnectionInfo* conn, char*, const NetAddress* dest,
                    NetAddress* reply) {
    // A client-side method may rewrite both; the connection stays accounted to the client.
    const Credentials keptCredentials = conn->credentials;
    // The whole buffer is kept, not just the text up to its terminator, so that the restore is
    // exact.
    char keptUser[kTextSize];
    std::memcpy(keptUser, conn->userName, sizeof keptUser);

    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kChainUsingProxy, int(conn->nextProxyVersion),
            NetHostText(conn->nextProxyAddress, text, sizeof text),
            NetAddressPort(conn->nextProxyAddress));
    }
    // This success leaves the socket as it was and *reply unwritten, so 0 alone does not tell the
    // caller that a reply was read.
    if (conn->nextProxyVersion == 0 || conn->proxyCandidateCount <= 0) {
        Log(msg::kChainNoProxy);
        return 0;
    }

    NetAddress requested;
    if (!Socks4Destination(conn, *dest, &requested)) return Refused();
    // From here on, the request and its log line both use the address the upstream can carry. The
    // local copy lives until the function returns.
    dest = &requested;

    bool bindFailed = false;
    // A failed bind at this first attempt also moves on to the alternatives, whereas inside the
    // loop it ends the search.
    if (BindAndConnect(&upstream->socket, conn, &bindFailed) < 0) {
        LogProxy(msg::kChainConnectFailed, conn->nextProxyAddress);
        // A UDP association's datagrams are addressed to this one upstream: no alternative.
        if (conn->command == 3) return Refused();
        // Read before the loop closes the socket, so that each replacement has the same type.
        int type = SOCK_STREAM;
        socklen_t typeLength = sizeof type;
        getsockopt(upstream->socket, SOL_SOCKET, SO_TYPE, &type, &typeLength);
        bool connected = false;
        // Entry 0 is taken to be the server just tried. With a proxyCandidateCount of 3, entries 1
        // and 2 follow; with 1 the loop does not run and the request is refused.
        for (int i = 1; i < conn->proxyCandidateCount && i < kMaxProxyCandidates; ++i) {
            // Each candidate starts on a new socket, opened before the old one is closed, so
            // upstream->socket stays a descriptor the caller can close.
            int fresh = socket(conn->proxyCandidates[i].IsInet6() ? AF_INET6 : AF_INET,
                               type | SOCK_CLOEXEC, 0);
            if (fresh < 0) return Refused();
            close(upstream->socket);
            upstream->socket = fresh;
            // BindAndConnect reads its target from this field. If every candidate fails, the last
            // one tried stays here.
            conn->nextProxyAddress = conn->proxyCandidates[i];
            HostName(conn->nextProxyName, conn->nextProxyAddress);
            if (BindAndConnect(&upstream->socket, conn, &bindFailed) == 0) {
                connected = true;
                break;
            }
            if (bindFailed) return Refused();
            LogProxy(msg::kChainConnectFailed, conn->nextProxyAddress);
        }
        if (!connected) return Refused();
    }
    LogProxy(msg::kChainConnected, conn->nextProxyAddress);

    // Alternatives are tried only until a connection stands: a server that accepts it and then
    // fails the exchange is not replaced by the next candidate.
    if (lsProtoExchg(upstream->socket, upstream, dest, conn) < 0) {
        LogProxy(msg::kChainExchangeFailed, conn->nextProxyAddress);
        conn->credentials = keptCredentials;
        std::memcpy(conn->userName, keptUser, sizeof keptUser);
        return Refused();
    }
    LogProxy(msg::kChainRequestSent, *dest);

    // Starts at 0 so that the warning below has a defined value even if no code was stored.
    uint8_t code = 0;
    if (lsReadResponse(upstream->socket, upstream, reply, conn->nextProxyVersion, &code,
                       &conn->nextProxyFlags) < 0) {
        if (zqlog::Enabled(core::kMisc, core::kWarning)) {
            char text[kHostNameSize];
            Log(msg::kChainBadReply, int(code),
                NetHostText(conn->nextProxyAddress, text, sizeof text),
                NetAddressPort(conn->nextProxyAddress));
        }
        conn->credentials = keptCredentials;
        std::memcpy(conn->userName, keptUser, sizeof keptUser);
        return Refused();
    }
    // Success restores the client's identity too, as each exit after the exchange must.
    conn->credentials = keptCredentials;
    std::memcpy(conn->userName, keptUser, sizeof keptUser);
    Log(msg::kChainGoodReply);
    return 0;
}

int UdpUpstreamCommand(int socket, IoContext* io, ConnectionInfo* conn, int version, int command,
                       uint8_t* code, uint8_t* flags) {
    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kChainUdpCommand, command, NetHostText(conn->destAddress, text, sizeof text),
            NetAddressPort(conn->destAddress));
    }
    if (lsSendRequest(socket, io, &conn->destAddress, version, command, 0, nullptr) < 0) {
        Log(msg::kChainUdpCommandFailed);
        return Refused();
    }
    // The reply's address replaces conn->outboundAddress, while conn->destAddress stays as sent.
    // Unlike a failed send, a failed read is not logged here.
    if (lsReadResponse(socket, io, &conn->outboundAddress, version, code, flags) < 0)
        return Refused();
    return 0;
}

}  // namespace core
