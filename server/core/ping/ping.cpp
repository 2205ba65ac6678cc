/*
 * Serves the ping and traceroute commands by running a configured program and passing its output
 * to the client, by relaying to an upstream server, or both in turn. PtSetup builds the context
 * and hands out PtRecv, PtSend and PtClose; the relay then fills a buffer with PtRecv and delivers
 * it with PtSend. Meanwhile a second thread watches the client and kills the program when the
 * client sends something or closes. The process object is shared between the two threads under a
 * mutex. PtClose frees the context, also when setup fails after creating it, so nothing may use
 * the context afterwards.
 */
#include "server/core/ping/ping.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/process.h"
#include "resources/messages.h"
#include "server/core/chain.h"
#include "server/core/evaluator.h"
#include "server/core/flow.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/socks_codec.h"
#include "server/core/socks_wire.h"
#include "server/core/types/handler_table.h"
#include "server/policy/settings/settings.h"

namespace core {

namespace {

constexpr int kPing = 128;
constexpr int kTraceroute = 129;
constexpr size_t kBannerSize = 4096;
constexpr uint32_t kBufferStep = 4096;
// How often a wait for the program's output looks whether the program has ended.
constexpr int kPipePollMs = 1000;
constexpr int kSendOptions = kIoAll | kIoBudget | kIoRestart;

// The running program, shared with the watch thread.
struct PtChild {
    // Guards process, which the relay side and the watch thread both query and kill.
    std::mutex lock;
    platform::Process process;
};

struct PtContext {
    IoContext* client = nullptr;  // the pipeline's; used, never owned
    IoContext upstream{};         // toward the upstream server, socket -1 without one
    int pipe = -1;                // read end of the program's output, -1 when none or closed
    FlowWatch watch{};
    bool endOfStream = false;
    PtChild child;
    bool childStarted = false;
    // Result of the latest step; -1 makes PtClose log the end as abnormal.
    int status = 0;
    std::string banner;
    bool bannerSent = false;
    char scratch[256] = {};
    RelayBuffer* relay = nullptr;  // the buffer the receive side filled; its data is freed at close
    const char* name = "PING";

    // The child watch: a thread and the pipe that tells it to stop.
    std::thread watchThread;
    // The watch thread polls wake[0]; StopWatch writes to wake[1].
    int wake[2] = {-1, -1};
};

// Returns the name itself or text written into buf, so buf must hold kHostNameSize bytes and
// outlive the result. Two addresses in one log call need two buffers.
const char* HostOf(const char* name, const NetAddress& a, char* buf) {
    return name[0] ? name : NetAddressText(a, buf, kHostNameSize);
}

// Waits for the client side to become readable (data or close), then discards up to 256
// bytes and terminates the program. Ends early when woken through `wake`.
void WatchChild(PtContext* pt, int clientSocket, int wake) {
    for (;;) {
        pollfd fds[2] = {{clientSocket, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is tested before the client, so once a stop is requested the thread leaves
        // without taking the lock or killing anything.
        if (r < 0 || fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        char discard[256];
        // MSG_DONTWAIT keeps the thread from blocking here, where it could not notice the wake
        // pipe.
        ssize_t n = recv(clientSocket, discard, sizeof discard, MSG_DONTWAIT);
        (void)n;
        std::lock_guard<std::mutex> guard(pt->child.lock);
        // The kill is all that is needed to end the relay: ReadPipe then sees the end of the
        // output or finds the program no longer running.
        if (pt->child.process.Running()) pt->child.process.Kill();
        return;
    }
}

// Can be called again after the watch has ended: the thread is no longer joinable and the
// descriptors are already -1. PtClose depends on this when PtRecv has stopped the watch earlier.
void StopWatch(PtContext* pt) {
    if (pt->watchThread.joinable()) {
        char c = 1;
        ssize_t n = write(pt->wake[1], &c, 1);
        (void)n;
        // The join comes before the closes below, because the thread may still be polling wake[0].
        pt->watchThread.join();
    }
    for (int& fd : pt->wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The program's output is over: close the pipe, reap the program, end the watch.
void ForgetChild(PtContext* pt) {
    // Has to happen before the lock is taken. The watch thread may be waiting for that same lock,
    // and joining it while holding the lock would deadlock.
    StopWatch(pt);
    std::lock_guard<std::mutex> guard(pt->child.lock);
    pt->child.process.CloseOutput();
    // pipe holds the same descriptor that the process object has just closed, so it is cleared
    // here and not closed a second time.
    pt->pipe = -1;
    if (pt->child.process.Running()) pt->child.process.Kill();
}

bool IsTraceroute(const ConnectionInfo* conn) {
    return conn->command == kTraceroute;
}

// 0 with the program running and its output on pt->pipe, or -1.
int StartProgram(PtContext* pt, ConnectionInfo* conn, bool upstream) {
    // Holding the shared pointer keeps the settings alive while program refers to a string inside
    // them.
    std::shared_ptr<const policy::ServerSettings> settings = policy::CurrentSettings();
    const std::string& program = IsTraceroute(conn) ? settings->traceRoute : settings->ping;
    // "x" is an acceptable target, so an empty result here can only mean that the setting contains
    // no words. That separates a missing program from a refused target, which is tested below.
    if (PtCommandLine(program, "x").empty()) {
        Log(msg::kExecNoProgram, pt->name);
        return -1;
    }
    char text[kHostNameSize];
    std::string target;
    // With an upstream server the local trace covers the way to that server, not to the
    // destination.
    if (IsTraceroute(conn) && upstream)
        target = HostOf(conn->nextProxyName, conn->nextProxyAddress, text);
    else
        target = HostOf(conn->destHost, conn->destAddress, text);
    std::vector<std::string> argv = PtCommandLine(program, target);
    if (argv.empty()) {
        Log(msg::kRefusedOptionTarget, pt->name, target.c_str());
        return -1;
    }
    // Close-on-exec keeps the wake pipe from being inherited by the program started below.
    if (pipe2(pt->wake, O_CLOEXEC) != 0) {
        Log(msg::kExecCallFailed.As(core::kMisc, core::kDebug), pt->name, "pipe");
        return -1;
    }
    // Held until the function returns, so a watch thread that sees client data at once cannot
    // touch the process before setup is complete.
    std::lock_guard<std::mutex> guard(pt->child.lock);
    if (pt->child.process.Start(argv) != 0) return -1;
    pt->childStarted = true;
    pt->pipe = pt->child.process.outputFd();
    try {
        // The std::thread constructor throws when no thread can be started. The program would then
        // run without a watch on the client, so it is killed and the start counts as failed.
        pt->watchThread = std::thread(WatchChild, pt, pt->client->socket, pt->wake[0]);
    } catch (...) {
        pt->child.process.Kill();
        pt->child.process.CloseOutput();
        pt->pipe = -1;
        return -1;
    }
    return 0;
}

// Makes room for `needed` more bytes, growing in steps of 4096 bytes. 0 or -1 after 1319.
int Grow(RelayBuffer* buffer, uint32_t needed = 1) {
    // Example: with capacity 4096, length 4000 and 200 bytes needed, 96 are free, so the capacity
    // grows to 8192. A buffer without data is allocated even if its capacity would suffice.
    if (buffer->data != nullptr && buffer->capacity - buffer->length >= needed) return 0;
    uint32_t capacity = buffer->capacity;
    while (capacity - buffer->length < needed) capacity += kBufferStep;
    // The result goes into a separate pointer because realloc leaves the old block valid on
    // failure, and the buffer must still own it.
    auto* data = static_cast<uint8_t*>(std::realloc(buffer->data, capacity));
    if (data == nullptr) {
        Log(msg::kPtFlowBufferAllocFailed);
        return -1;
    }
    buffer->data = data;
    buffer->capacity = capacity;
    return 0;
}

// Reads the program's output: bytes read, 0 at its end (the program ended and nothing is
// left), -1 on failure.
int ReadPipe(PtContext* pt, RelayBuffer* buffer) {
    // At least one byte of room is required: a read of length 0 returns 0, which would be taken
    // for the end of the output.
    if (Grow(buffer) < 0) return -1;
    Log(msg::kPtFlowRecvReading, "server");
    for (;;) {
        pollfd p = {pt->pipe, POLLIN, 0};
        int r = poll(&p, 1, kPipePollMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            Log(msg::kPtFlowRecvReadFailed, "server");
            return -1;
        }
        if (r == 0) {
            // Nothing came: the output is over once the program has ended (a descendant may
            // still hold the pipe open).
            std::lock_guard<std::mutex> guard(pt->child.lock);
            if (pt->child.process.Running()) continue;
            Log(msg::kPtFlowRecvPeerClosed, "server");
            pt->endOfStream = true;
            return 0;
        }
        ssize_t n =
            read(pt->pipe, buffer->data + buffer->length, buffer->capacity - buffer->length);
        // Goes back to poll, since neither case says anything about the state of the program.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            Log(msg::kPtFlowRecvReadFailed, "server");
            return -1;
        }
        if (n == 0) {
            Log(msg::kPtFlowRecvPeerClosed, "server");
            pt->endOfStream = true;
            return 0;
        }
        buffer->length += uint32_t(n);
        Log(msg::kPtFlowRecvRead, int(n), "server");
        return int(n);
    }
}

// Writes the whole buffer toward `direction`: 1 the client, 2 the upstream server.
int PtFlowSend(PtContext* pt, RelayBuffer* buffer, int direction) {
    // Just the two definite directions have a target; another value, kDirEither included, gives a
    // null pointer and is refused below.
    IoContext* to = direction == kDirToClient   ? pt->client
                    : direction == kDirToServer ? &pt->upstream
                                                : nullptr;
    if (to == nullptr || to->socket < 0) {
        Log(msg::kPtFlowSendBadDirection, direction);
        return -1;
    }
    const char* side = direction == kDirToClient ? "client" : "server";
    Log(msg::kPtFlowSendWriting, int(buffer->length), side);
    // Nothing to send counts as success and returns 1, because 0 tells the caller that the peer
    // has closed.
    if (buffer->length == 0) return 1;
    double budget = 5;
    int n = ZqIOSend(to->socket, to, buffer->data, int(buffer->length), kSendOptions, &budget);
    if (n < 0) {
        Log(msg::kPtFlowSendWriteFailed, side);
        return -1;
    }
    if (n == 0) {
        Log(msg::kPtFlowSendPeerClosed, side);
        return 0;
    }
    Log(msg::kPtFlowSendWrote, n, side);
    buffer->length -= uint32_t(n);
    return n;
}

// A network failure means the reply to the client could not be written, so no second one is tried.
// PtClose deletes pt, and callers must return the result without using it again.
int Fail(PtContext* pt, ConnectionInfo* conn, int result) {
    if (result != kPipelineNetworkFailure)
        lsSendResponse(pt->client->socket, pt->client, &conn->destAddress, conn->version,
                       socks::kReplyGeneralFailure, 0, nullptr);
    pt->status = -1;
    PtClose(conn, pt);
    return result;
}

}  // namespace

// Splits the setting at white space, with no quoting and no shell: "ping -c 4" with target
// "h.example" gives the four words ping, -c, 4, h.example. The target stays one argument whatever
// it contains. One that is empty or starts with '-' yields an empty list, as the program would
// read the latter as an option.
std::vector<std::string> PtCommandLine(const std::string& setting, const std::string& target) {
    std::vector<std::string> argv;
    size_t i = 0;
    while (i < setting.size()) {
        while (i < setting.size() && std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
        size_t start = i;
        while (i < setting.size() && !std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
        // Trailing white space leaves an empty word at the end, which is dropped here.
        if (i > start) argv.push_back(setting.substr(start, i - start));
    }
    if (argv.empty() || target.empty() || target[0] == '-') return {};
    argv.push_back(target);
    return argv;
}

int PtSetup(void*, IoContext* client, ConnectionInfo* conn, CommandOps* ops) {
    const core::Evaluator& policy = core::CurrentEvaluator();
    // Cleared first, so a setup that fails leaves no context behind for the caller to use or
    // close.
    ops->context = nullptr;
    const char* name = IsTraceroute(conn) ? "Traceroute" : "PING";
    // Comes before the allocation, so this failure can return directly without going through Fail.
    if (policy.resolveNames(conn) < 0) return -1;
    PtContext* pt = new (std::nothrow) PtContext;
    if (pt == nullptr) {
        Log(msg::kExecCallFailed, name, "malloc");
        return -1;
    }
    pt->client = client;
    pt->name = name;
    // Needed before the first possible Fail, because PtClose releases the upstream context in any
    // case.
    IoPrepare(&pt->upstream);
    char a[kHostNameSize], b[kHostNameSize];
    const char* clientHost = HostOf(conn->clientHost, conn->clientAddress, a);
    Log(msg::kExecRequest, name, clientHost, HostOf(conn->destHost, conn->destAddress, b),
        conn->userName);

    // Decided before a socket is opened or a program started, so a denied request uses neither.
    if (policy.checkAuthorization(conn, 0) != 0) {
        Log(msg::kExecDenied, name);
        return Fail(pt, conn, kPipelineDenied);
    }
    bool upstream = conn->nextProxyVersion != 0;
    if (upstream) {
        Log(msg::kExecUsingProxy, name, int(conn->nextProxyVersion),
            HostOf(conn->nextProxyName, conn->nextProxyAddress, b),
            NetAddressPort(conn->nextProxyAddress));
        pt->upstream.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pt->upstream.socket < 0) {
            Log(msg::kExecCallFailed, name, "socket");
            return Fail(pt, conn, kPipelineFailure);
        }
        if (UpstreamConnect(pt, &pt->upstream, conn, pt->scratch, &conn->destAddress,
                            &conn->outboundAddress) < 0) {
            IoRelease(&pt->upstream);
            // Fail leads to PtClose, which releases the upstream context again; preparing it anew
            // gives that second release a fresh context.
            IoPrepare(&pt->upstream);
            Log(msg::kExecInitFailed, name);
            return Fail(pt, conn, kPipelineFailure);
        }
    }
    if (IsTraceroute(conn)) {
        char banner[kBannerSize];
        std::snprintf(banner, sizeof banner, "\nTraceroute to %s...\n",
                      upstream ? HostOf(conn->nextProxyName, conn->nextProxyAddress, b)
                               : HostOf(conn->destHost, conn->destAddress, b));
        pt->banner = banner;
    } else {
        // Ping has no banner, so it is marked as sent and PtRecv goes straight to the output.
        pt->bannerSent = true;
    }
    // A direct request runs the local program, and a traceroute through an upstream server runs it
    // as well as relaying. A ping through an upstream server runs nothing here and just relays.
    if (!upstream || IsTraceroute(conn)) {
        if (StartProgram(pt, conn, upstream) < 0) {
            // Without an upstream server there is no other source of output, so the command fails.
            // With one, the trace can still go on from there, and the banner tells the client that
            // the local part is missing.
            if (!upstream) {
                Log(msg::kExecPipeFailed, name);
                return Fail(pt, conn, kPipelineFailure);
            }
            pt->banner += "Traceroute not available on this host\n";
            if (pt->banner.size() > kBannerSize - 1) pt->banner.resize(kBannerSize - 1);
        }
    }
    Log(msg::kExecEstablished, name, clientHost, HostOf(conn->destHost, conn->destAddress, b),
        conn->userName);
    // The reply must be the first thing the client receives. A program already running writes into
    // its pipe, and nothing is read from it until PtRecv is called.
    if (lsSendResponse(client->socket, client, &conn->destAddress, conn->version,
                       socks::kReplySucceeded, 0, nullptr) < 0) {
        Log(msg::kClientClosed);
        return Fail(pt, conn, kPipelineNetworkFailure);
    }
    *ops = CommandOps{pt, PtSend, PtRecv, PtClose};
    return 0;
}

// Delivers the sources in a fixed order: the banner, the program's output to its end, then the
// stream between client and upstream server. A positive result is a byte count, 0 the end and -1 a
// failure.
int PtRecv(RelayBuffer* buffer, ConnectionInfo*, void* context, int* direction) {
    PtContext* pt = static_cast<PtContext*>(context);
    // Remembered so that PtClose can free the data, which this function allocates or grows.
    pt->relay = buffer;
    int r;
    if (!pt->bannerSent) {
        // The banner goes first, whether or not a local program runs.
        pt->bannerSent = true;
        if (Grow(buffer, uint32_t(pt->banner.size())) < 0) return pt->status = -1;
        std::memcpy(buffer->data + buffer->length, pt->banner.data(), pt->banner.size());
        buffer->length += uint32_t(pt->banner.size());
        *direction = kDirToClient;
        r = int(pt->banner.size());
    } else if (pt->pipe >= 0) {
        r = ReadPipe(pt, buffer);
        if (r > 0) {
            *direction = kDirToClient;
        } else {
            // Also clears pipe, which moves later calls on to the upstream branch and switches
            // PtSend to FlowSend.
            ForgetChild(pt);
            // The end of the local output is not the end of the command when an upstream server is
            // connected. Returning 0 here would close the relay, so the same call carries on with
            // the upstream stream.
            if (r == 0 && pt->upstream.socket >= 0) {
                pt->endOfStream = false;
                *direction = kDirEither;
                r = FlowRecv(&pt->watch, pt->client, &pt->upstream, buffer, direction);
            }
        }
    } else if (pt->upstream.socket >= 0) {
        r = FlowRecv(&pt->watch, pt->client, &pt->upstream, buffer, direction);
    } else {
        r = 0;
    }
    pt->status = r < 0 ? -1 : 0;
    return r;
}

int PtSend(RelayBuffer* buffer, ConnectionInfo*, void* context, int direction) {
    PtContext* pt = static_cast<PtContext*>(context);
    // With the program's output the command's own send; between client and upstream the
    // stream relay's.
    int r = pt->pipe < 0 && pt->upstream.socket >= 0
                ? FlowSend(pt->client, &pt->upstream, buffer, direction)
                : PtFlowSend(pt, buffer, direction);
    pt->status = r < 0 ? -1 : 0;
    return r;
}

int PtClose(ConnectionInfo* conn, void* context) {
    PtContext* pt = static_cast<PtContext*>(context);
    if (pt == nullptr) return -1;
    // Comes first because it joins the watch thread, which uses pt and must be gone before the
    // delete below.
    ForgetChild(pt);  // terminates and reaps a program still running
    char a[kHostNameSize], b[kHostNameSize];
    Log(msg::kExecEnded, pt->name, pt->status == -1 ? "Abnormal" : "Normal",
        HostOf(conn->clientHost, conn->clientAddress, a),
        HostOf(conn->destHost, conn->destAddress, b), conn->userName,
        static_cast<unsigned long long>(conn->bytesOut),
        static_cast<unsigned long long>(conn->bytesIn));
    IoRelease(&pt->upstream);
    if (pt->relay != nullptr) {
        // Matches the realloc in Grow. The buffer is then reset, so its owner is not left with a
        // pointer to freed memory.
        std::free(pt->relay->data);
        *pt->relay = RelayBuffer{};
    }
    delete pt;
    return 0;
}

void RegisterPtCommands() {
    HandlerTable& commands = Handlers(HandlerKind::kCommand);
    // Both numbers share one setup function, which tells them apart by the command in the
    // connection record.
    commands.Register(kPing, "ping", nullptr, 0, AsHandler(PtSetup));
    commands.Register(kTraceroute, "traceroute", nullptr, 0, AsHandler(PtSetup));
}

}  // namespace core
