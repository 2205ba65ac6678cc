#include "server/core/pipeline.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/event_relay.h"
#include "server/core/flow.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/negotiate.h"
#include "server/core/parked_record.h"
#include "server/core/proxy_header.h"
#include "server/core/socks_codec.h"
#include "server/core/tcp.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/metrics.h"
#include "server/core/types/monitor_hooks.h"
#include "server/core/types/relay.h"
#include "server/core/udp.h"

namespace core {

namespace {

constexpr int kReadOptions = kIoAll | kIoRestart | kIoBudget;

std::atomic<void (*)()> g_negotiationDone{nullptr};
std::atomic<bool (*)(const NetAddress&)> g_clientIdentified{nullptr};

// Reads the socket's peer or local address. 0 or -1.
int SocketAddress(int sock, bool peer, NetAddress* out) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    sockaddr* where = reinterpret_cast<sockaddr*>(&s);
    int r = peer ? getpeername(sock, where, &len) : getsockname(sock, where, &len);
    if (r < 0) return -1;
    // A dual-stack listener reports IPv4 clients as ::ffff:a.b.c.d: FromSockaddr makes them
    // the IPv4 clients they are.
    *out = NetAddress::FromSockaddr(where, len);
    if (!out->IsIp()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return 0;
}

// The monitor of one connection; every call is skipped while it has not started.
struct Monitor {
    void* handle = nullptr;
    bool started = false;

    void Start(const ConnectionInfo* conn) {
        const MonitorHooks& m = CurrentMonitorHooks();
        Log(msg::kProxyMonitorStarting);
        if (m.open("Socks5 Monitor", 1, &handle) == 0 && handle &&
            m.put(handle, kMonitorStart, conn, 0, nullptr, 0, nullptr) >= 0) {
            started = true;
            Log(msg::kProxyMonitorStarted);
        }
    }
    void Put(const ConnectionInfo* conn, int flags, int failureFlag, const char* text) {
        if (started) CurrentMonitorHooks().put(handle, flags, conn, 0, nullptr, failureFlag, text);
    }
    void Close() {
        CurrentMonitorHooks().close(handle);
        handle = nullptr;
    }
};

// Runs the relay loop until a handler ends it. The buffers outlive the loop: their blocks
// belong to the command's handlers, which free them in the close handler.
void Relay(ConnectionInfo* conn, CommandOps& ops, FilterOps& filter, Monitor& monitor,
           RelayBuffer& received, RelayBuffer& toSend) {
    int state = kRelayRecvFresh;
    int direction = kDirEither;
    bool filterStage = false;
    while (state != kRelayEnd) {
        if (filterStage) {
            filterStage = false;
            if (filter.filter &&
                filter.filter(&received, &toSend, conn, filter.context, &direction, &state) == 0)
                continue;
            toSend = received;
            state = kRelaySend;
            continue;
        }
        switch (state) {
            case kRelayRecvFresh:
                received.length = 0;
                [[fallthrough]];
            case kRelayRecvAppend: {
                int n = ops.recv(&received, conn, ops.context, &direction);
                if (n <= 0) {
                    state = kRelayEnd;
                    break;
                }
                if (direction == kDirToClient) {
                    conn->bytesIn += uint64_t(n);
                } else {
                    conn->bytesOut += uint64_t(n);
                }
                monitor.Put(conn, kMonitorUpdate, 0, nullptr);
                filterStage = true;
                break;
            }
            case kRelaySend:
                if (ops.send(&toSend, conn, ops.context, direction) > 0) {
                    direction = kDirEither;
                    state = kRelayRecvFresh;
                } else {
                    state = kRelayEnd;
                }
                break;
            case kRelaySendFilter:
                if (ops.send(&toSend, conn, ops.context, direction) > 0) {
                    filterStage = true;
                } else {
                    state = kRelayEnd;
                }
                break;
            default:
                state = kRelayEnd;
                break;
        }
    }
}

// Takes a load balancer's PROXY protocol header off the socket, consuming exactly its bytes,
// and makes the client it names the connection's client. Every byte peeked while the header
// is incomplete belongs to it (the decoder's promise), so it is consumed before waiting for
// more. False (logged) when no valid header came within the budget.
bool TakeProxyHeader(ConnectionInfo* conn, int sock, double* budget) {
    uint8_t bytes[proxyheader::kMaxProxyHeader];
    size_t have = 0;
    proxyheader::Header header;
    proxyheader::Decode d = proxyheader::Decode::kNeedMore;
    bool taken = false;
    while (!taken) {
        int n = ZqIORecv(sock, nullptr, bytes + have, int(sizeof bytes - have), MSG_PEEK,
                         kIoRestart | kIoBudget, budget);
        if (n <= 0) break;
        d = proxyheader::DecodeProxyHeader(bytes, have + size_t(n), &header);
        if (d == proxyheader::Decode::kMalformed) {
            errno = EPROTO;
            break;
        }
        size_t take = d == proxyheader::Decode::kOk ? header.length - have : size_t(n);
        if (recv(sock, bytes + have, take, MSG_DONTWAIT) != ssize_t(take)) break;
        have += take;
        taken = d == proxyheader::Decode::kOk;
    }
    char peer[kHostNameSize];
    NetHostText(conn->clientAddress, peer, sizeof peer);
    int peerPort = NetAddressPort(conn->clientAddress);
    if (!taken) {
        Log(msg::kLoadBalancerBadHeader, peer, peerPort);
        return false;
    }
    if (header.source == proxyheader::Source::kInet6 && !core::CurrentEvaluator().settings().ipv6) {
        char client[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, header.address, client, sizeof client);
        Log(msg::kLoadBalancerIpv6, peer, peerPort, client);
        return false;
    }
    if (header.source != proxyheader::Source::kPeer) {
        if (header.source == proxyheader::Source::kInet4) {
            uint32_t address;
            std::memcpy(&address, header.address, sizeof address);
            conn->clientAddress.SetInet(address, htons(header.port));
        } else {
            conn->clientAddress.SetInet6(header.address, htons(header.port));
        }
        char client[kHostNameSize];
        Log(msg::kLoadBalancerRelays, peer, peerPort,
            NetHostText(conn->clientAddress, client, sizeof client), int(header.port));
    }
    return true;
}

// Steps 1-9 and the peer checks: returns false when the connection ends early with result 0.
// A load balancer's header is read within the first-byte budget, which the version peek
// then goes on spending.
bool Identify(ConnectionInfo* conn, int sock, policy::MethodList* methods, double* budget) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    if (SocketAddress(sock, true, &conn->clientAddress) < 0) {
        Log(msg::kProxyCallFailed, "getpeername");
        return false;
    }
    if (SocketAddress(sock, false, &conn->localAddress) < 0) {
        Log(msg::kProxyCallFailed, "getsockname");
        return false;
    }
    if (policy.expectsProxyHeader(&conn->clientAddress)) {
        if (!TakeProxyHeader(conn, sock, budget)) return false;
        auto identified = g_clientIdentified.load();
        if (identified != nullptr && !identified(conn->clientAddress)) return false;
    }
    conn->clientHost[0] = '\0';
    policy.fillServiceText(conn->clientService, conn->clientAddress.port);
    if (policy.settings().ipSpoof) {
        NetAddress route{};
        if (policy.selectRoute(&conn->clientAddress, conn->clientHost, &route) == 0 &&
            !SameIpHost(route, conn->localAddress)) {
            Log(msg::kProxyWrongRoute);
            metrics::Add(metrics::Get().refusals[metrics::kRefusedWrongRoute]);
            return false;
        }
    }
    if (policy.checkAuthentication(conn, methods) < 0) {
        Log(msg::kProxyBannedHost);
        metrics::Add(metrics::Get().refusals[metrics::kRefusedBan]);
        return false;
    }
    return true;
}

}  // namespace

void SetNegotiationDoneHook(void (*hook)()) {
    g_negotiationDone = hook;
}

void SetClientIdentifiedHook(bool (*hook)(const NetAddress&)) {
    g_clientIdentified = hook;
}

void RegisterBuiltinHandlers() {
    for (HandlerKind k :
         {HandlerKind::kClientMethod, HandlerKind::kServerMethod, HandlerKind::kFilter,
          HandlerKind::kUnconsulted, HandlerKind::kCommand, HandlerKind::kAuthorization})
        Handlers(k).Clear();
    RegisterBuiltinMethods();
    RegisterTcpCommands();
    RegisterUdpAndChaining();
    core::BindModuleServices();
}

namespace {

// One connection's state from the first byte to the last clean-up. It lives on the heap so
// that a tunnel handed to the relay loops can end on another thread.
struct Session {
    // The full record; null while the tunnel is parked in a relay loop, which keeps `parked`.
    std::unique_ptr<ConnectionInfo> conn;
    ParkedRecord parked;
    IoContext client;
    Monitor monitor;
    RelayBuffer received{};
    RelayBuffer toSend{};
    CommandOps ops{};
    FilterOps filter{};
    int result = 0;
    bool serve = false;
    ConnectionEnd end{};
    std::chrono::steady_clock::time_point started;
    // Decided at the hand-over: the clean-up calls into no module, so nothing in it can block
    // and the loop that ends the tunnel runs it itself.
    bool cleanupInCore = false;
};

std::atomic<CleanupPoster> g_poster{nullptr};

// The full record again, from the parked one, for the clean-up or a relay on the thread.
void Unpark(Session* s) {
    s->conn.reset(new ConnectionInfo);
    s->parked.ExpandInto(s->conn.get());
    s->parked.Release();
}

// The clean-up of `s` with its full record `conn`, in its fixed order: accounting record,
// module user context, monitor end record, close handler, filter, socket contexts. Returns the
// result accounted.
int Finish(Session* s, ConnectionInfo& conn) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    // An early rejection is accounted as a connection record: it must name the client.
    if (!s->serve) policy.fillEmptyNames(&conn);
    policy.writeAccounting(&conn, s->result);
    metrics::Counters& counters = metrics::Get();
    metrics::Add(counters.connections[conn.command][metrics::OutcomeOf(s->result, !s->serve)]);
    if (s->result == kPipelineDenied) metrics::Add(counters.refusals[metrics::kRefusedAccess]);
    metrics::Add(counters.bytesIn, conn.bytesIn);
    metrics::Add(counters.bytesOut, conn.bytesOut);
    counters.activeConnections.fetch_sub(1, std::memory_order_relaxed);
    if (conn.credentials.release) {
        Log(msg::kProxyCleaningUser);
        conn.credentials.release(conn.credentials.moduleContext);
    }
    if (s->monitor.started) {
        Log(msg::kProxySendingMonitorEnd);
        s->monitor.Put(&conn, kMonitorEnd, 0, nullptr);
    }
    Log(msg::kProxyClosingMonitor);
    s->monitor.Close();
    if (s->ops.close) {
        Log(msg::kProxyCleaningCommand);
        s->ops.close(&conn, s->ops.context);
    }
    if (s->filter.release) {
        Log(msg::kProxyCleaningFilter);
        s->filter.release(s->filter.context);
    }
    Log(msg::kProxyCleaningInput);
    IoRelease(&s->client);
    Log(msg::kProxyCleanupDone);
    return s->result;
}

// The clean-up of a tunnel the loop has let go of, with `conn` holding its full record again;
// then the session is freed and its end told.
void FinishTunnel(Session* s, ConnectionInfo& conn) {
    metrics::Get().activeTunnels.fetch_sub(1, std::memory_order_relaxed);
    int result = Finish(s, conn);
    ConnectionEnd end = s->end;
    delete s;
    end.done(end.token, result);
}

void FinishHandedBack(void* arg) {
    Session* s = static_cast<Session*>(arg);
    Unpark(s);
    FinishTunnel(s, *s->conn);
}

// The loop thread's scratch record (allocated once per loop thread): a parked tunnel's record
// expanded for a paced update, or for a clean-up the loop runs. Everything it is passed to
// uses it only for the call.
ConnectionInfo& LoopRecord(const Session& s) {
    thread_local std::unique_ptr<ConnectionInfo> scratch;
    if (!scratch) scratch.reset(new ConnectionInfo);
    s.parked.ExpandInto(scratch.get());
    return *scratch;
}

// A paced update of a parked tunnel.
void TunnelUpdate(void* arg) {
    Session* s = static_cast<Session*>(arg);
    s->monitor.Put(&LoopRecord(*s), kMonitorUpdate, 0, nullptr);
}

// The loop has let go of the tunnel. A clean-up that calls into no module runs here, on the
// loop: the accounting file's write, the monitor's queue, the TCP command's close and the
// slot's release do not wait on anything that a client or a module holds. Otherwise it goes
// back to a connection thread, since a module's release of its contexts may block.
void TunnelFinished(void* arg) {
    Session* s = static_cast<Session*>(arg);
    if (s->cleanupInCore) {
        ConnectionInfo& conn = LoopRecord(*s);
        s->parked.Release();
        FinishTunnel(s, conn);
        return;
    }
    CleanupPoster post = g_poster.load();
    if (post == nullptr || !post(FinishHandedBack, arg)) FinishHandedBack(arg);
}

// True when the clean-up of the established tunnel calls into no module: no user context to
// release, no filter, no module hook on the client's socket context, and the TCP command's
// own close.
bool CleanupStaysInCore(const Session& s) {
    return s.conn->credentials.release == nullptr && s.filter.filter == nullptr &&
           s.filter.release == nullptr && s.client.release == nullptr && TcpCloseStaysInCore(s.ops);
}

// Hands the established tunnel to the relay loops when nothing but the relay touches its
// bytes. True when a loop took it.
bool HandToLoop(Session* s) {
    RelayTunnel tunnel{};
    if (s->end.done == nullptr || s->filter.filter != nullptr || !RelayLoopsRunning() ||
        !TcpTunnelSockets(s->ops, &s->client, &tunnel.client, &tunnel.dest, &tunnel.status,
                          &tunnel.watch))
        return false;
    tunnel.update = TunnelUpdate;
    tunnel.finished = TunnelFinished;
    tunnel.owner = s;
    s->cleanupInCore = CleanupStaysInCore(*s);
    // Parked before the hand-over: from then on the loop owns the session.
    s->parked.Park(*s->conn);
    s->conn.reset();
    tunnel.bytesOut = &s->parked.bytesOut;
    tunnel.bytesIn = &s->parked.bytesIn;
    if (AdoptTunnel(tunnel)) return true;
    Unpark(s);
    return false;
}

// Owns a connection's session on its thread: whichever way ProxyDriver leaves, the clean-up
// runs (Finish: the release calls in their fixed order), unless the tunnel went to the relay
// loops, which own the session from then on.
class SessionGuard {
  public:
    explicit SessionGuard(Session* s) : s_(s) {}
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() { CleanUp(); }

    Session* get() const { return s_; }
    // Runs the clean-up now and frees the session. Returns the result accounted.
    int CleanUp() {
        if (s_ == nullptr) return 0;
        int accounted = Finish(s_, *s_->conn);
        delete s_;
        s_ = nullptr;
        return accounted;
    }
    // The relay loops took the session: it may already be gone.
    void HandedOver() { s_ = nullptr; }

  private:
    Session* s_;
};

Session* StartSession(int clientSocket, const ConnectionEnd* end) {
    Session* s = new Session;
    s->conn.reset(new ConnectionInfo);
    std::memset(s->conn.get(), 0, sizeof *s->conn);
    if (end) s->end = *end;
    IoPrepare(&s->client);
    s->client.socket = clientSocket;
    time_t now = time(nullptr);
    s->conn->startTime = uint32_t(now);
    localtime_r(&now, &s->conn->startLocal);
    s->started = std::chrono::steady_clock::now();
    metrics::Get().activeConnections.fetch_add(1, std::memory_order_relaxed);
    return s;
}

// Identify: who the client is, whether it may use the server at all, and its version byte
// (peeked). False for an early end: the connection is not served (result 0).
bool IdentifyClient(Session* s, policy::MethodList* methods, uint8_t* version) {
    double firstByteBudget = 60;
    int clientSocket = s->client.socket;
    s->serve = Identify(s->conn.get(), clientSocket, methods, &firstByteBudget);
    if (s->serve && ZqIORecv(clientSocket, nullptr, version, 1, MSG_PEEK, kReadOptions,
                             &firstByteBudget) != 1) {
        Log(msg::kProxyVersionUnreadable);
        s->serve = false;
    }
    return s->serve;
}

// Negotiate: the method exchange and the request, by the client's version. The monitor's
// start record goes out here, and its failure record when this fails (false).
bool NegotiateWithClient(Session* s, const policy::MethodList& methods, uint8_t version) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    metrics::Counters& counters = metrics::Get();
    ConnectionInfo& conn = *s->conn;
    IoContext& client = s->client;
    Monitor& monitor = s->monitor;
    int& result = s->result;
    int clientSocket = client.socket;
    double budget = 10;
    conn.version = version;
    if (version == 4) {
        result = Socks4Negotiate(&conn, &client, methods, &budget);
    } else if (version == 5) {
        result = Socks5Negotiate(&conn, &client, methods, &budget);
    } else if (version == 'G' || version == 'P') {
        Log(msg::kProxyHttpRequest, int(version));
        result = kPipelineFailure;
    } else {
        Log(msg::kProxyIncompatibleVersion, int(version));
        static const uint8_t kFailure[10] = {5, socks::kReplyGeneralFailure, 0, socks::kAtypInet};
        double sendBudget = 15;
        ZqIOSend(clientSocket, nullptr, kFailure, 10, kReadOptions, &sendBudget);
        result = kPipelineFailure;
    }
    if (auto done = g_negotiationDone.load()) done();
    if (result == kPipelineOk) metrics::Add(counters.authSucceeded[conn.authMethod]);
    if (result == kPipelineAuthFailed) metrics::Add(counters.authFailed[conn.authMethod]);
    monitor.Start(&conn);
    if (result < 0) {
        policy.fillEmptyNames(&conn);
        if (result == kPipelineAuthFailed) {
            monitor.Put(&conn, kMonitorFailure, 1, "Authentication failed");
        } else {
            monitor.Put(&conn, kMonitorFailure, 0, "Protocol Initialization failed");
        }
    }
    return result == kPipelineOk;
}

// Set up: the command's setup handler (resolving, the access rules, the destination side,
// the reply). False when it failed; the monitor has its failure record.
bool SetUpCommand(Session* s) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    ConnectionInfo& conn = *s->conn;
    IoContext& client = s->client;
    Monitor& monitor = s->monitor;
    CommandOps& ops = s->ops;
    int& result = s->result;
    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kProxyRequest, int(conn.version), int(conn.command),
            NetHostText(conn.destAddress, text, sizeof text), NetAddressPort(conn.destAddress),
            conn.userName);
    }
    HandlerEntry entry;
    if (Handlers(HandlerKind::kCommand).Lookup(conn.command, &entry) < 0 ||
        entry.handler == nullptr) {
        Log(msg::kProxyBadCommand, int(conn.command));
        result = kPipelineFailure;
    } else {
        result = HandlerAs<CommandSetupHandler>(entry)(entry.context, &client, &conn, &ops);
    }
    if (result < 0) {
        Log(msg::kProxyCommandSetupFailed);
        policy.fillEmptyNames(&conn);
        if (result == kPipelineAuthFailed) {
            monitor.Put(&conn, kMonitorFailure, 1, "Authorization failed");
        } else {
            monitor.Put(&conn, kMonitorFailure, 0, "Command Setup failed");
        }
        ops = CommandOps{};
    }
    return result == kPipelineOk;
}

// The established tunnel: the filter the policy names, if any, and the set-up counted.
void SetUpTunnel(Session* s) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    metrics::Counters& counters = metrics::Get();
    ConnectionInfo& conn = *s->conn;
    FilterOps& filter = s->filter;
    int& result = s->result;
    char filterName[kTextSize] = "";
    if (policy.checkFilter(&conn, filterName) == 0 && filterName[0] != '\0') {
        for (const HandlerEntry& e : Handlers(HandlerKind::kFilter).List()) {
            if (std::strcmp(e.name, filterName) == 0 && e.handler) {
                HandlerAs<FilterSetupHandler>(e)(e.context, &conn, &filter);
                break;
            }
        }
    }
    policy.fillEmptyNames(&conn);
    metrics::ObserveSetup(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s->started).count());
    counters.activeTunnels.fetch_add(1, std::memory_order_relaxed);
    result = kPipelineOk;
}

// Relay on this thread until a handler ends it. Bytes that no filter reads may pass through a
// kernel pipe (CONNECT and BIND): the pipe is this relay's and closes with it.
void RelayHere(Session* s) {
    FlowPipe pipe;
    FlowWatch* watch = s->filter.filter == nullptr ? TcpRelayWatch(s->ops) : nullptr;
    if (watch) watch->pipe = &pipe;
    Relay(s->conn.get(), s->ops, s->filter, s->monitor, s->received, s->toSend);
    if (watch) watch->pipe = nullptr;
    metrics::Get().activeTunnels.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void SetCleanupPoster(CleanupPoster post) {
    g_poster = post;
}

int ProxyDriver(int clientSocket, const ConnectionEnd* end) {
    SessionGuard session(StartSession(clientSocket, end));
    Session* s = session.get();
    policy::MethodList methods;
    uint8_t version = 0;
    if (IdentifyClient(s, &methods, &version) && NegotiateWithClient(s, methods, version) &&
        SetUpCommand(s)) {
        SetUpTunnel(s);
        if (HandToLoop(s)) {
            session.HandedOver();
            return kPipelineHandedOff;
        }
        RelayHere(s);
    }
    return session.CleanUp();  // finish
}

}  // namespace core
