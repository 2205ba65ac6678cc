/*
 * Sets up the CONNECT and BIND commands and supplies the relay operations for them. TcpSetup
 * resolves and authorizes the request, opens the destination socket and runs TcpConnect or
 * TcpBind; on success it fills CommandOps with TcpSend, TcpRecv and TcpClose over one TcpContext,
 * which TcpClose frees. TcpSendReply counts replies against a budget (one for CONNECT, two for
 * BIND), so a late failure cannot send a client more than its protocol expects. The inner steps
 * return kPipelineNetworkFailure when the client can no longer be answered, and TcpSetup then
 * sends no failure reply.
 */
#include "server/core/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/socks_codec.h"
#include "server/core/socks_wire.h"
#include "server/core/types/handler_table.h"

namespace core {

namespace {

// Read once when a BIND starts to wait, so a change reaches later BINDs and not one already
// waiting. The default is 60 s.
std::atomic<int> g_bindWaitMs{60000};

// Stands in until a connector is set, so g_upstream can be called without a null test; a chained
// request is then refused.
int NoUpstream(void*, IoContext*, ConnectionInfo*, char*, const NetAddress*, NetAddress*) {
    errno = ECONNREFUSED;
    return -1;
}
std::atomic<UpstreamConnectFn> g_upstream{NoUpstream};

// Host texts of "%s:%d" records: an IPv6 address in brackets, IPv4 and names as they are.
// buf holds kHostNameSize + 2 characters.
constexpr size_t kHostTextSize = kHostNameSize + 2;

// Prefers the name and falls back to the numeric address when it is empty. The text may lie in
// buf, so two hosts in one log record need two buffers.
const char* HostOf(const char* name, const NetAddress& a, char* buf) {
    return name[0] ? EndpointHost(name, buf, kHostTextSize) : NetHostText(a, buf, kHostTextSize);
}

const char* Dotted(const NetAddress& a, char* buf) {
    return HostOf("", a, buf);
}

// The socket family that reaches `a`.
int FamilyOf(const NetAddress& a) {
    return a.IsInet6() ? AF_INET6 : AF_INET;
}

int BindTo(int sock, const NetAddress& a) {
    sockaddr_storage s;
    socklen_t length = a.ToSockaddrStorage(&s);
    if (length == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return bind(sock, reinterpret_cast<sockaddr*>(&s), length);
}

int LocalAddress(int sock, NetAddress* out) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&s), &len) < 0) return -1;
    *out = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&s), len);
    return 0;
}

// The interface `SelectRoute` gives for the destination when it is of the destination's
// family, else the any address of that family (an IPv6 destination is reached from no
// particular address until routes name IPv6 interfaces); port 0.
NetAddress OutInterface(ConnectionInfo* conn) {
    NetAddress out{};
    bool found =
        core::CurrentEvaluator().selectRoute(&conn->destAddress, conn->destHost, &out) >= 0;
    if (conn->destAddress.IsInet6()) {
        if (!found || !out.IsInet6()) {
            static const uint8_t kAny6[16] = {};
            out.SetInet6(kAny6, 0);
        }
    } else if (!found || !out.IsInet()) {
        out.SetInet(0, 0);
    }
    // Port 0 leaves the choice to the system; BindOutbound overrides it for privileged clients.
    out.port = 0;
    return out;
}

// Makes `tcp`'s destination socket one of `family` (replacing it when it is of another).
// 0, or -1 with errno set.
int SocketOfFamily(TcpContext* tcp, int family) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (tcp->dest.socket >= 0 &&
        getsockopt(tcp->dest.socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
        domain == family)
        return 0;
    // The new socket is made before the old one is closed, so a failure here leaves tcp with the
    // socket it had.
    int fresh = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return -1;
    if (tcp->dest.socket >= 0) close(tcp->dest.socket);
    tcp->dest.socket = fresh;
    return 0;
}

// All the addresses of a CONNECT: the resolved destination first, then (IPv6 on, a name
// requested) the name's other addresses in the resolver's order. A version-4 client gets
// IPv4 only: its reply cannot carry an IPv6 address.
constexpr int kMaxConnectAddresses = 8;
int ConnectAddresses(const ConnectionInfo* conn, NetAddress* out) {
    out[0] = conn->destAddress;
    int count = 1;
    if (!core::CurrentEvaluator().settings().ipv6 || conn->requestedName[0] == '\0' ||
        !conn->destAddress.IsIp())
        return count;
    NetAddress all[kMaxConnectAddresses];
    int n = core::ResolveAddresses(conn->requestedName, conn->destAddress.port, conn->version == 5,
                                   all, kMaxConnectAddresses);
    for (int i = 0; i < n && count < kMaxConnectAddresses; ++i) {
        // Drops the resolver's copy of the address already in out[0], which would otherwise be
        // tried twice. Destination A with resolver answers B, A, C gives A, B, C. Duplicates among
        // the others are kept.
        if (all[i].family != out[0].family || std::memcmp(all[i].data, out[0].data, 24) != 0)
            out[count++] = all[i];
    }
    return count;
}

// How long a CONNECT with IPv6 on may take over all the addresses it tries.
constexpr int kConnectBudgetMs = 75000;

// Connects `sock` to `dest`: blocking (the system's time-out), or with a deadline when one is
// given. 0, or -1 with errno set.
int ConnectTo(int sock, const NetAddress& dest,
              const std::chrono::steady_clock::time_point* deadline) {
    sockaddr_storage d;
    socklen_t length = dest.ToSockaddrStorage(&d);
    if (length == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A deadline needs a non-blocking connect followed by poll; the old flags are kept for
    // restoring at the end.
    int flags = deadline ? fcntl(sock, F_GETFL) : 0;
    if (deadline && (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)) return -1;
    int r;
    // Without a deadline an interrupted call is repeated. With one, the attempt goes on in the
    // kernel and the poll below waits for its outcome.
    do {
        r = connect(sock, reinterpret_cast<sockaddr*>(&d), length);
    } while (r < 0 && errno == EINTR && !deadline);
    if (r < 0 && deadline && (errno == EINPROGRESS || errno == EINTR)) {
        for (;;) {
            // Worked out afresh on each turn, so interruptions do not lengthen the wait. With
            // nothing left, poll is skipped and w = 0 is reported as ETIMEDOUT.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            pollfd p{sock, POLLOUT, 0};
            int w = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
            if (w < 0 && errno == EINTR) continue;
            if (w == 0) errno = ETIMEDOUT;
            if (w <= 0) break;
            // A socket also turns writable when its connection fails; SO_ERROR tells the two apart
            // and gives the reason.
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) < 0) break;
            errno = error;
            r = error == 0 ? 0 : -1;
            break;
        }
    }
    if (deadline) {
        // fcntl may overwrite errno, which the caller reads as the reason of the failure.
        int saved = errno;
        fcntl(sock, F_SETFL, flags);
        errno = saved;
    }
    return r;
}

// Binds the destination socket for the client (a client on a privileged port gets one too:
// the highest free one). 0 or -1 (logged).
int BindOutbound(ConnectionInfo* conn, int sock) {
    NetAddress out = OutInterface(conn);
    conn->outboundAddress = out;
    int clientPort = NetAddressPort(conn->clientAddress);
    // A client on port 600 is served from a port in 512..1023 too, tried from 1023 down; one on
    // port 40000 gets a port from the system.
    if (clientPort < 512 || clientPort > 1023) {
        if (BindTo(sock, out) < 0) {
            Log(msg::kTcpOutBindFailed);
            return -1;
        }
        return 0;
    }
    Log(msg::kTcpReservingPort);
    for (int port = 1023; port >= 512; --port) {
        out.port = htons(uint16_t(port));
        if (BindTo(sock, out) == 0) return 0;
        // Just a port in use is worth the next try; another error, such as missing privilege,
        // would meet the lower ports too.
        if (errno != EADDRINUSE) break;
    }
    Log(msg::kTcpReservedPortFailed);
    return -1;
}

// The direct CONNECT: each address in turn until one connects (a further address only when
// the access rules allow it too). 0, or -1 (logged) with the destination the last tried.
int ConnectDirect(ConnectionInfo* conn, TcpContext* tcp) {
    char text[kHostTextSize];
    NetAddress addresses[kMaxConnectAddresses];
    int count = ConnectAddresses(conn, addresses);
    bool budgeted = core::CurrentEvaluator().settings().ipv6;
    // One deadline serves the whole list: if the first address uses 50 s, 25 s remain for the
    // others together. With IPv6 off it is not used and the system's time-out applies.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectBudgetMs);
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            Log(msg::kTcpConnectNextAddress, Dotted(conn->destAddress, text),
                NetAddressPort(conn->destAddress), conn->requestedName);
            // conn is moved to the address being tried, so the rules, the log and the closing
            // record see the real destination. The old host text is emptied so that it does not
            // stand for the new address.
            conn->destAddress = addresses[i];
            conn->destHost[0] = '\0';
            core::CurrentEvaluator().fillEmptyNames(conn);
            if (core::CurrentEvaluator().checkAuthorization(conn, 0) != 0) continue;
        }
        // The first turn can reuse the socket TcpSetup opened; after a failure dest.socket is -1
        // and a new one is made.
        if (SocketOfFamily(tcp, FamilyOf(conn->destAddress)) < 0) {
            Log(msg::kTcpSetupCallFailed.As(core::kMisc, core::kError), "socket");
            return -1;
        }
        if (BindOutbound(conn, tcp->dest.socket) < 0) return -1;
        if (ConnectTo(tcp->dest.socket, conn->destAddress, budgeted ? &deadline : nullptr) == 0) {
            // Replaces the port 0 recorded by BindOutbound with the real one, which the success
            // reply reports.
            if (LocalAddress(tcp->dest.socket, &conn->outboundAddress) < 0) {
                Log(msg::kTcpGetsocknameFailed);
                return -1;
            }
            return 0;
        }
        // A socket that failed to connect cannot try again: the next address gets a fresh one.
        int saved = errno;
        close(tcp->dest.socket);
        tcp->dest.socket = -1;
        errno = saved;
    }
    Log(msg::kTcpConnectFailed, Dotted(conn->destAddress, text), NetAddressPort(conn->destAddress));
    return -1;
}

// Runs a CONNECT through the upstream server when one is set, else directly. A direct failure
// leaves *code5 alone, so the client gets TcpSetup's general failure.
int TcpConnect(ConnectionInfo* conn, TcpContext* tcp, int* code5) {
    char text[kHostTextSize];
    if (conn->nextProxyVersion != 0) {
        if (g_upstream.load()(tcp, &tcp->dest, conn, tcp->scratch, &conn->destAddress,
                              &conn->outboundAddress) < 0) {
            Log(msg::kTcpConnectFailed, Dotted(conn->destAddress, text),
                NetAddressPort(conn->destAddress));
            *code5 = socks::kReplyConnectionFailed;
            return -1;
        }
    } else if (ConnectDirect(conn, tcp) < 0) {
        return -1;
    }
    // The one reply a CONNECT may send. It goes out before TcpSetup's last socket options, so a
    // failure there can no longer be told to the client.
    if (TcpSendReply(conn, tcp, &conn->outboundAddress, socks::kReplySucceeded,
                     socks::kSocks4Granted) < 0) {
        Log(msg::kTcpSendDestFailed);
        return kPipelineNetworkFailure;
    }
    Log(msg::kTcpOutInterface, Dotted(conn->outboundAddress, text),
        NetAddressPort(conn->outboundAddress));
    return 0;
}

// True when the client has closed its side (a zero-time peek finds end of stream or an error).
bool ClientClosed(int sock) {
    // Peeking leaves early data in the socket for the relay. A byte or "nothing yet" means still
    // open; 0 is end of stream.
    char c;
    ssize_t r = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// True when a BIND that named `named` takes a connection from any host: 0.0.0.0, ::, the
// broadcast address (a name that did not resolve) or a name.
bool AnyHost(const NetAddress& named) {
    if (named.IsInet6())
        return IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const in6_addr*>(named.Inet6()));
    return !named.IsInet() || named.Inet() == 0 || named.Inet() == 0xFFFFFFFFu;
}

int TcpBind(ConnectionInfo* conn, TcpContext* tcp, int* code5) {
    char text[kHostTextSize];
    bool upstream = conn->nextProxyVersion != 0;
    int listener = tcp->dest.socket;
    if (upstream) {
        if (g_upstream.load()(tcp, &tcp->dest, conn, tcp->scratch, &conn->destAddress,
                              &conn->outboundAddress) < 0) {
            Log(msg::kTcpBindFailed, Dotted(conn->outboundAddress, text),
                NetAddressPort(conn->outboundAddress));
            return -1;
        }
        listener = tcp->dest.socket;
    } else {
        conn->outboundAddress = OutInterface(conn);
        if (BindTo(listener, conn->outboundAddress) < 0) {
            Log(msg::kTcpBindFailed, Dotted(conn->outboundAddress, text),
                NetAddressPort(conn->outboundAddress));
            return -1;
        }
        // The interface was bound with port 0; the first reply must carry the actual port, so the
        // client can pass it to the peer.
        if (LocalAddress(listener, &conn->outboundAddress) < 0) {
            Log(msg::kTcpGetsocknameFailed);
            return -1;
        }
        // Listening starts before the first reply, since the peer may connect as soon as the
        // client knows the port.
        if (listen(listener, 1) < 0) {
            Log(msg::kTcpListenFailed);
            return -1;
        }
    }
    Log(msg::kTcpOutInterface, Dotted(conn->outboundAddress, text),
        NetAddressPort(conn->outboundAddress));
    if (TcpSendReply(conn, tcp, &conn->outboundAddress, socks::kReplySucceeded,
                     socks::kSocks4Granted) < 0) {
        Log(msg::kTcpSendDestFailed);
        return kPipelineNetworkFailure;
    }
    // A copy, because the upstream's second reply and an accepted peer both overwrite
    // conn->destAddress.
    const NetAddress named = conn->destAddress;
    // Fixed once, so refused peers and interruptions do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_bindWaitMs);
    bool watchClient = true;  // until the client sends early data, which the relay will take
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{listener, POLLIN, 0}, {tcp->client->socket, POLLIN, 0}};
        int r = left.count() > 0 ? poll(fds, watchClient ? 2 : 1, int(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            Log(msg::kTcpAcceptSelectFailed);
            return -1;
        }
        if (r == 0) {
            Log(msg::kTcpAcceptTimeout);
            *code5 = socks::kReplyTimedOut;
            errno = ETIMEDOUT;
            return -1;
        }
        if (watchClient && fds[1].revents) {
            if (ClientClosed(tcp->client->socket)) {
                Log(msg::kTcpClientClosed);
                return kPipelineNetworkFailure;
            }
            // The early data stays unread, so polling this socket again would return at once and
            // spin until the peer arrives.
            watchClient = false;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Log(msg::kTcpAccepting);
        if (upstream) {
            if (conn->nextProxyVersion != 4 && conn->nextProxyVersion != 5) {
                Log(msg::kTcpUnknownNextVersion, int(conn->nextProxyVersion));
                return -1;
            }
            uint8_t code;
            // The upstream server does the accepting and reports the peer in its second reply, on
            // the same connection.
            if (lsReadResponse(listener, &tcp->dest, &conn->destAddress, conn->nextProxyVersion,
                               &code, &conn->nextProxyFlags) < 0) {
                Log(msg::kTcpBadProxyReply, Dotted(conn->nextProxyAddress, text),
                    NetAddressPort(conn->nextProxyAddress));
                // lsReadResponse may already have stored the address of a refusing reply.
                conn->destAddress = named;
                return -1;
            }
            break;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        // A peer that gave up before accept, or a signal, does not end the BIND.
        if (accepted < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
        if (accepted < 0) {
            Log(msg::kTcpAcceptFailed);
            return -1;
        }
        NetAddress from = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), len);
        // Only the host the client named may connect (any host when it named 0.0.0.0, :: or a
        // name that did not resolve); another host is turned away and the wait goes on.
        if (!AnyHost(named) && !SameIpHost(from, named)) {
            Log(msg::kTcpAcceptDenied, Dotted(from, text), NetAddressPort(from));
            close(accepted);
            continue;
        }
        // One peer is enough: closing the listener stops further connections, and the accepted
        // socket takes its place as the relay's destination.
        close(listener);
        tcp->dest.socket = accepted;
        listener = accepted;
        conn->destAddress = from;
        break;
    }
    core::CurrentEvaluator().fillServiceText(conn->destService, conn->destAddress.port);
    if (conn->destAddress.IsInet() && conn->resolvedDest.IsInet() &&
        conn->resolvedDest.Inet() == 0xFFFFFFFFu && conn->requestedName[0] != '\0') {
        uint16_t port = conn->destAddress.port;
        conn->destAddress.SetName(conn->requestedName, strlen(conn->requestedName), port);
    }
    // The check at setup passed 1 as its second argument, before the peer was known; this one
    // passes 0 and judges the actual peer. A denial uses the second reply to say so.
    if (core::CurrentEvaluator().checkAuthorization(conn, 0) != 0) {
        Log(msg::kTcpAcceptDenied, conn->destHost, NetAddressPort(conn->destAddress));
        *code5 = socks::kReplyNotAllowed;
        return kPipelineDenied;
    }
    if (TcpSendReply(conn, tcp, &conn->destAddress, socks::kReplySucceeded, socks::kSocks4Granted) <
        0) {
        Log(msg::kTcpSendDestFailed.As(core::kMisc, core::kVerbose));
        return kPipelineNetworkFailure;
    }
    return 0;
}

// The family of the command's first socket: the upstream server's when chained, else the
// destination's (a BIND listens in the family of the host the client named).
int SocketFamily(const ConnectionInfo* conn) {
    return FamilyOf(conn->nextProxyVersion != 0 ? conn->nextProxyAddress : conn->destAddress);
}

}  // namespace

void SetUpstreamConnect(UpstreamConnectFn fn) {
    g_upstream = fn ? fn : NoUpstream;
}
void SetBindWaitMs(int ms) {
    g_bindWaitMs = ms;
}

int TcpSendReply(ConnectionInfo* conn, TcpContext* tcp, const NetAddress* address, int code5,
                 int code4) {
    // Past the budget the call reports success and sends nothing. The count rises before the send,
    // so a failed reply still uses its place.
    if (tcp->repliesSent >= tcp->replyBudget) return 0;
    ++tcp->repliesSent;
    if (lsSendResponse(tcp->client->socket, tcp->client, address, conn->version,
                       conn->version == 4 ? code4 : code5, 0, nullptr) < 0) {
        Log(msg::kTcpResponseFailed);
        return -1;
    }
    return 0;
}

int TcpSetup(void*, IoContext* client, ConnectionInfo* conn, CommandOps* ops) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    int code5 = socks::kReplyGeneralFailure;
    int code4 = socks::kSocks4Rejected;
    int result = kPipelineFailure;
    const char* verb = conn->command == 2 ? "Bind" : "Connect";
    char a[kHostTextSize], b[kHostTextSize];
    TcpContext* tcp = nullptr;
    if (policy.resolveNames(conn) < 0) {
        // No context exists on this path, so the reply is sent directly below rather than through
        // TcpSendReply.
        code5 = socks::kReplyAddressTypeNotSupported;
    } else {
        // Zeroed memory matters: repliesSent starts at 0, and the null relay tells TcpClose that
        // no buffer was attached. Allocated with calloc because TcpClose uses free.
        tcp = static_cast<TcpContext*>(std::calloc(1, sizeof(TcpContext)));
        if (tcp == nullptr) Log(msg::kTcpSetupCallFailed, "malloc");
    }
    if (tcp) {
        tcp->client = client;
        IoPrepare(&tcp->dest);
        tcp->watch.zeroCopy = true;   // the relayed bytes go only through Flow Send
        tcp->watch.halfClose = true;  // an end of stream from one side is passed on
        tcp->replyBudget = conn->command == 2 ? 2 : 1;
        Log(msg::kTcpRequest, verb, HostOf(conn->clientHost, conn->clientAddress, a),
            NetAddressPort(conn->clientAddress), HostOf(conn->destHost, conn->destAddress, b),
            conn->destService, conn->userName);
        // Authorization comes before the destination socket is opened, so a denied request makes
        // no outbound connection.
        if (policy.checkAuthorization(conn, conn->command == 2 ? 1 : 0) != 0) {
            Log(msg::kTcpSetupDenied);
            code5 = socks::kReplyNotAllowed;
            result = kPipelineDenied;
        } else if ((tcp->dest.socket = socket(SocketFamily(conn), SOCK_STREAM | SOCK_CLOEXEC, 0)) <
                   0) {
            Log(msg::kTcpSetupCallFailed.As(core::kMisc, core::kError), "socket");
        } else if (conn->command == 1) {
            result = TcpConnect(conn, tcp, &code5);
        } else if (conn->command == 2) {
            result = TcpBind(conn, tcp, &code5);
        } else {
            Log(msg::kTcpSetupBadCommand, int(conn->command));
            code5 = socks::kReplyCommandNotSupported;
        }
        if (result == kPipelineOk) {
            // Keeps urgent bytes out of the ordinary stream on both sockets.
            int off = 0;
            if (setsockopt(client->socket, SOL_SOCKET, SO_OOBINLINE, &off, sizeof off) < 0 ||
                setsockopt(tcp->dest.socket, SOL_SOCKET, SO_OOBINLINE, &off, sizeof off) < 0) {
                Log(msg::kTcpInlineOobFailed);
                result = kPipelineFailure;
            }
        }
        if (result == kPipelineOk) {
            Log(msg::kTcpEstablished, verb, Dotted(conn->clientAddress, a),
                NetAddressPort(conn->clientAddress), Dotted(conn->destAddress, b),
                NetAddressPort(conn->destAddress), conn->userName);
            *ops = CommandOps{tcp, TcpSend, TcpRecv, TcpClose};
            return 0;
        }
        // After a successful CONNECT reply the budget drops this one, as after both replies of a
        // BIND.
        if (result != kPipelineNetworkFailure)
            TcpSendReply(conn, tcp, &conn->destAddress, code5, code4);
        // -1 makes TcpClose write its normal ending record; tcp is freed there and must not be
        // used after.
        tcp->status = -1;
        TcpClose(conn, tcp);
    } else {
        lsSendResponse(client->socket, client, &conn->destAddress, conn->version,
                       conn->version == 4 ? code4 : code5, 0, nullptr);
    }
    Log(msg::kTcpSetupFailed);
    ops->context = nullptr;
    return result == kPipelineOk ? kPipelineFailure : result;
}

int TcpClose(ConnectionInfo* conn, void* context) {
    TcpContext* tcp = static_cast<TcpContext*>(context);
    if (tcp == nullptr) return -1;
    char a[kHostTextSize], b[kHostTextSize];
    Log(tcp->status == -1 ? msg::kTcpEndedNormally : msg::kTcpEndedAbnormally,
        HostOf(conn->clientHost, conn->clientAddress, a), NetAddressPort(conn->clientAddress),
        HostOf(conn->destHost, conn->destAddress, b), conn->destService, conn->userName,
        static_cast<unsigned long long>(conn->bytesOut),
        static_cast<unsigned long long>(conn->bytesIn));
    Log(msg::kTcpCloseIdent);
    Log(msg::kTcpCloseOutput);
    IoRelease(&tcp->dest);
    Log(msg::kTcpCloseBuffer);
    // The buffer belongs to the relay loop, so its data is freed but not the struct, which is
    // reset to leave no pointer to freed memory.
    if (tcp->relay) {
        std::free(tcp->relay->data);
        *tcp->relay = RelayBuffer{};
    }
    Log(msg::kTcpCloseOptions);
    std::free(tcp);
    Log(msg::kTcpCloseDone);
    return 0;
}

int TcpRecv(RelayBuffer* buffer, ConnectionInfo*, void* context, int* direction) {
    TcpContext* tcp = static_cast<TcpContext*>(context);
    // Remembered so that TcpClose can free the data the buffer holds.
    tcp->relay = buffer;
    int r = FlowRecv(&tcp->watch, tcp->client, &tcp->dest, buffer, direction);
    tcp->status = r <= 0 ? -1 : 0;  // both sides ended: the normal termination record
    return r;
}

int TcpSend(RelayBuffer* buffer, ConnectionInfo*, void* context, int direction) {
    TcpContext* tcp = static_cast<TcpContext*>(context);
    int r = FlowSend(tcp->client, &tcp->dest, buffer, direction, tcp->watch.pipe);
    tcp->status = r < 0 ? -1 : 0;
    return r;
}

FlowWatch* TcpRelayWatch(const CommandOps& ops) {
    // context is a void pointer; the two function pointers show that it is a TcpContext before the
    // cast.
    if (ops.recv != TcpRecv || ops.send != TcpSend || ops.context == nullptr) return nullptr;
    return &static_cast<TcpContext*>(ops.context)->watch;
}

bool TcpTunnelSockets(const CommandOps& ops, const IoContext* client, int* clientSocket,
                      int* destSocket, int** status, FlowWatch** watch) {
    if (TcpRelayWatch(ops) == nullptr) return false;
    TcpContext* tcp = static_cast<TcpContext*>(ops.context);
    // A raw socket pair works only if no bytes need a method's transformation and none wait in the
    // IoContext buffers, where a reader of the sockets would miss them. The pointers handed out
    // point into the context and are valid until TcpClose.
    if (tcp->client != client || client->encapsulate != nullptr || client->Pending() != 0 ||
        tcp->dest.encapsulate != nullptr || tcp->dest.Pending() != 0 || !tcp->watch.zeroCopy)
        return false;
    *clientSocket = client->socket;
    *destSocket = tcp->dest.socket;
    *status = &tcp->status;
    *watch = &tcp->watch;
    return true;
}

bool TcpCloseStaysInCore(const CommandOps& ops) {
    return TcpRelayWatch(ops) != nullptr && ops.close == TcpClose &&
           static_cast<const TcpContext*>(ops.context)->dest.release == nullptr;
}

void RegisterTcpCommands() {
    HandlerTable& commands = Handlers(HandlerKind::kCommand);
    // One setup serves both; TcpSetup tells them apart by conn->command.
    commands.Register(1, "connect", nullptr, 0, AsHandler(TcpSetup));
    commands.Register(2, "bind", nullptr, 0, AsHandler(TcpSetup));
}

}  // namespace core
