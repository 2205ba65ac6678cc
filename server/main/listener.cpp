#include "server/main/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net.h"
#include "platform/sync.h"
#include "resources/messages.h"
#include "server/core/types/metrics.h"
#include "server/main/log.h"
#include "server/main/status.h"
#include "server/main/wiring.h"
#include "server/policy/settings/settings.h"

namespace sentryd {
namespace {

// Connection threads run authentication modules, which call into PAM and the name services;
// some of those keep large buffers on the stack (pam_cap alone takes more than 256 KiB), and
// an overflow ends the whole server. Only the pages a thread touches cost memory.
constexpr size_t kConnectionStack = 2u << 20;
constexpr auto kShutdownWait = std::chrono::milliseconds(2000);
constexpr int kSlotsWhenUnlimited = 2000;  // "Maximum Connections" 0

int SlotCount(int maxConnections) {
    return maxConnections > 0 ? maxConnections : kSlotsWhenUnlimited;
}

std::atomic<bool> gStop{false}, gPause{false}, gRestart{false};
// gOwnerWake wakes the thread that owns the listener (the one running AcceptLoop): a stop,
// pause or restart request, or an accept failure an accepting thread reports.
platform::ManualResetEvent gContinue, gOwnerWake;

// The listening socket and the threads that accept on it, all under gListenLock. Idle
// connection threads wait in accept4 themselves, so that the kernel wakes the one thread that
// will serve a connection; only the owner creates, shuts down and closes the socket. A thread
// takes the number and counts itself in gInAccept under the lock, and the owner closes the
// socket only after shutdown() (which ends every blocked accept) and once gInAccept is 0:
// no thread ever accepts on a closed or reused number.
std::mutex gListenLock;
std::condition_variable gAcceptsDrained;  // gInAccept and gAdmitting fell to 0
int gListenFd = -1;
bool gGateOpen = false;  // threads may enter accept4 on gListenFd
int gInAccept = 0;       // threads between taking gListenFd and leaving accept4
int gAdmitting = 0;      // threads between an accept and the client's slot being counted
int gAcceptError = 0;    // an accept failure left for the owner (errno)
bool gAccepted = false;  // a connection was accepted since the owner last looked
// Each thread blocked in accept4 holds a descriptor number the kernel reserves for the
// connection it waits for; a few suffice to keep one always waiting, and with descriptors
// short (an accept failed for want of them) one does, as the single accept loop did.
constexpr int kMaxAccepting = 16;
int gAcceptCap = kMaxAccepting;
std::chrono::steady_clock::time_point gShortSince;
std::atomic<uint16_t> gBoundPort{0};

// The slot names its connection's socket by number and inode rather than by a duplicate, so
// that a tunnel costs two descriptors, not three. The socket belongs to the connection, which
// closes it before freeing the slot; the stop's shutdown pass touches a number only while it
// still names the same socket (same inode), so a number reused meanwhile is left alone.
// A client host as the negotiating count knows it: the 16 bytes of its IPv6 address, an IPv4
// host as ::ffff:a.b.c.d (the two families never meet there); all zero for none.
struct HostKey {
    uint8_t bytes[16] = {};

    static HostKey Of(const core::NetAddress& a) {
        HostKey k;
        if (a.IsInet6()) {
            std::memcpy(k.bytes, a.Inet6(), 16);
        } else if (a.IsInet()) {
            k.bytes[10] = k.bytes[11] = 0xFF;
            uint32_t v4 = a.Inet();
            std::memcpy(k.bytes + 12, &v4, 4);
        }
        return k;
    }
    bool None() const { return *this == HostKey{}; }
    bool operator==(const HostKey& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
    // The client's text for the host-busy message: dotted for IPv4, as written for IPv6.
    std::string Text() const {
        char text[INET6_ADDRSTRLEN] = "";
        in6_addr a;
        std::memcpy(&a, bytes, 16);
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, bytes, text, sizeof text);
        }
        return text;
    }
};

struct HostKeyHash {
    size_t operator()(const HostKey& k) const {
        uint64_t a, b;
        std::memcpy(&a, k.bytes, 8);
        std::memcpy(&b, k.bytes + 8, 8);
        return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

struct ConnectionSlot {
    uint32_t threadId = 0;
    int socket = -1;
    ino_t inode = 0;
    bool inUse = false;
    bool negotiating = false;  // still counted against its host (gNegotiating)
    HostKey host;              // the client's address
};

bool StillNames(const ConnectionSlot& slot) {
    struct stat now {};
    return slot.socket >= 0 && fstat(slot.socket, &now) == 0 && S_ISSOCK(now.st_mode) &&
           now.st_ino == slot.inode;
}

std::mutex gSlotLock;
std::condition_variable gSlotsFree;
std::vector<ConnectionSlot> gSlots;
int gThreadCount = 0;
bool gShuttingDown = false;  // the stop has shut down the slots: latecomers do it themselves
// Connections that have not finished negotiating, by client host; guarded by gSlotLock. A host
// beyond its limit is refused at accept, so that silent or slow clients from one host cannot
// hoard every slot while other hosts wait.
std::unordered_map<HostKey, int, HostKeyHash> gNegotiating;
thread_local size_t t_slot = SIZE_MAX;  // the slot of the connection this thread serves

// The calling thread's id, asked of the kernel once per thread: a pooled thread serves many
// connections.
uint32_t ThreadId() {
    thread_local uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

// Under gSlotLock: one connection of `host` no longer counts against it.
void Uncount(const HostKey& host) {
    auto it = gNegotiating.find(host);
    if (it != gNegotiating.end() && --it->second <= 0) gNegotiating.erase(it);
}

// Under `lock` (on gSlotLock): counts one more connection of `host` that is negotiating; with
// the host at its limit, unlocks, logs 1141 and returns false instead.
bool CountNegotiating(const HostKey& host, int perHost, std::unique_lock<std::mutex>& lock) {
    auto it = gNegotiating.find(host);
    if (it != gNegotiating.end() && it->second >= perHost) {
        int count = it->second;
        lock.unlock();
        std::string text = host.Text();
        Log(msg::kAcceptHostBusy, text.c_str(), count, perHost);
        return false;
    }
    ++gNegotiating[host];
    return true;
}

void StopCounting(ConnectionSlot& slot) {
    if (slot.negotiating) Uncount(slot.host);
    slot.negotiating = false;
}

// What a connection thread is given: an accepted socket with its client host, or the
// clean-up of a connection whose tunnel the relay loops have ended (fn set).
struct Job {
    int socket = -1;
    HostKey host;
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    bool accept = false;  // a thread started to accept
};

// Frees a connection's slot. Logged before: once the count is 0, no connection touches
// anything but the condition variable.
void FreeSlot(size_t index) {
    Log(msg::kAcceptThreadExiting);
    std::lock_guard<std::mutex> lock(gSlotLock);
    StopCounting(gSlots[index]);
    gSlots[index] = ConnectionSlot{};
    --gThreadCount;
    gSlotsFree.notify_all();
}

void SlotDone(void* token, int /*result*/) {
    FreeSlot(reinterpret_cast<uintptr_t>(token));
}

std::atomic<ConnectionRunner> gRunner{nullptr};

int ListenFd() {
    std::lock_guard<std::mutex> lock(gListenLock);
    return gListenFd;
}

// Owner only: closes the gate, ends every blocked accept and closes the socket once no
// thread is inside accept4 on it.
void CloseListener() {
    std::unique_lock<std::mutex> lock(gListenLock);
    gGateOpen = false;
    if (gListenFd < 0) return;
    shutdown(gListenFd, SHUT_RDWR);
    // An accepted client is counted in the slots before the socket is gone, so that a stop
    // (which waits for the counted connections) never leaves one running.
    gAcceptsDrained.wait(lock, [] { return gInAccept == 0 && gAdmitting == 0; });
    close(gListenFd);
    gListenFd = -1;
}

std::string LocalTimeText() {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[1024];
    if (strftime(text, sizeof text, "%c", &local) == 0) text[0] = '\0';
    return text;
}

// Serves one connection on the calling thread: takes a slot, runs the pipeline, frees the
// slot (or leaves that to the end of a tunnel the relay loops carry on).
void ServeConnection(const Job& accepted) {
    int clientFd = accepted.socket;
    uint32_t threadId = ThreadId();
    struct stat self {};
    ino_t inode = fstat(clientFd, &self) == 0 ? self.st_ino : 0;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(gSlotLock);
        size_t n = gSlots.size();
        size_t start = threadId % n;
        index = n;
        for (size_t i = start; i < n && index == n; ++i) {
            if (!gSlots[i].inUse) index = i;
        }
        for (size_t i = 0; i < start && index == n; ++i) {
            if (!gSlots[i].inUse) index = i;
        }
        // Admit counted this connection against the slots, so one is free.
        gSlots[index] = {threadId, clientFd, inode, true, !accepted.host.None(), accepted.host};
        if (gShuttingDown) shutdown(clientFd, SHUT_RDWR);
    }
    t_slot = index;
    ConnectionRunner runner = gRunner.load();
    bool over = true;
    if (runner != nullptr) {
        runner(clientFd);
    } else {
        over = RunConnection(clientFd, SlotDone, reinterpret_cast<void*>(uintptr_t{index}));
    }
    t_slot = SIZE_MAX;
    if (over) FreeSlot(index);
}

// A connection thread that has finished its work does not end: creating a thread (its stack,
// its mapping, the TLB shootdowns of its exit) costs more than the rest of a short session.
// While fewer than gAcceptCap threads accept, it accepts the next connection itself and
// serves it; else it waits a while for work handed to it (a clean-up, or a turn at accepting
// when the last accepting thread took a connection). Only the thread count decides how many
// connections run, so the slot semantics are those of one thread per connection. All of it
// under gListenLock.
std::condition_variable gPoolWake;
std::vector<Job> gHandOff;  // work promised to waiting threads
int gWaitingThreads = 0;
int gAcceptTurns = 0;       // waiting threads asked to accept
int gStarting = 0;          // threads started to accept that have not begun
bool gStartFailed = false;  // a thread to accept could not be started: the owner retries
bool gPoolClosing = false;
constexpr int kMaxWaitingThreads = 64;
constexpr auto kWaitingLinger = std::chrono::seconds(10);

bool StartConnectionThread(const Job& job);

// Under gListenLock: with the gate open and no thread accepting or about to, gives a waiting
// thread the turn to accept. True when a new thread must be started for it (counted).
bool NeedAcceptor() {
    if (!gGateOpen || gPoolClosing || gInAccept > 0 || gAcceptTurns > 0 || gStarting > 0)
        return false;
    if (gWaitingThreads > static_cast<int>(gHandOff.size())) {
        ++gAcceptTurns;
        gPoolWake.notify_one();
        return false;
    }
    ++gStarting;
    return true;
}

// Starts a thread that accepts; when it cannot be had, the owner tries again shortly.
void StartAcceptor() {
    Job job;
    job.accept = true;
    if (StartConnectionThread(job)) return;
    Log(msg::kAcceptThreadFailed);
    {
        std::lock_guard<std::mutex> lock(gListenLock);
        --gStarting;
        gStartFailed = true;
    }
    gOwnerWake.set();
}

void EnsureAcceptor() {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(gListenLock);
        start = NeedAcceptor();
    }
    if (start) StartAcceptor();
}

// Owner only: lets threads accept on the listening socket, if there is one.
void OpenGate() {
    {
        std::lock_guard<std::mutex> lock(gListenLock);
        gGateOpen = gListenFd >= 0;
    }
    EnsureAcceptor();
}

// Gives the work to a waiting thread. False when none is waiting.
bool HandToWaitingThread(const Job& job) {
    std::lock_guard<std::mutex> lock(gListenLock);
    if (gPoolClosing || gWaitingThreads <= static_cast<int>(gHandOff.size()) + gAcceptTurns)
        return false;
    gHandOff.push_back(job);
    gPoolWake.notify_one();
    return true;
}

// Ends the waiting of every idle thread (at the end of an accept loop).
void ClosePool() {
    std::lock_guard<std::mutex> lock(gListenLock);
    gPoolClosing = true;
    gPoolWake.notify_all();
}

void OpenPool() {
    std::lock_guard<std::mutex> lock(gListenLock);
    gPoolClosing = false;
    gAcceptTurns = 0;  // none can be owed to a thread of an earlier loop
    gAcceptCap = kMaxAccepting;
    gAcceptError = 0;
}

// Under `lock` (gListenLock), with the gate open: accepts one connection on the calling
// thread. The client's socket, or -1 (`lingered` when no client came within the linger).
// An accept failure other than a shut socket is left to the owner, and the gate stays
// closed until it has acted.
int AcceptOne(std::unique_lock<std::mutex>& lock, sockaddr_storage& peer, bool& lingered) {
    int listenFd = gListenFd;
    ++gInAccept;
    lock.unlock();
    Log(msg::kAcceptWaiting);
    socklen_t len = sizeof peer;
    // The listening socket's receive time-out (the linger) bounds the wait; the accepted
    // socket inherits it and must not keep it.
    int client = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    int error = errno;
    if (client >= 0) {
        timeval none{};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    auto now = std::chrono::steady_clock::now();
    lock.lock();
    --gInAccept;
    if (client >= 0) {
        ++gAdmitting;
        gAccepted = true;
        if (gAcceptCap < kMaxAccepting && now - gShortSince > kWaitingLinger)
            gAcceptCap = kMaxAccepting;
        return client;
    }
    if (gInAccept == 0 && gAdmitting == 0) gAcceptsDrained.notify_all();
    lingered = error == EAGAIN || error == EWOULDBLOCK;
    if (lingered || error == EINTR || error == ECONNABORTED || !gGateOpen) return -1;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        gAcceptCap = 1;
        gShortSince = now;
    }
    gGateOpen = false;
    gAcceptError = error;
    metrics::Add(metrics::Get().acceptFailures);
    gOwnerWake.set();
    return -1;
}

// The checks of an accepted client: a free slot (else 1144) and its host's negotiating count
// (else 1141; a load balancer's connection counts once its header names the client). True
// with the client's slot counted; else its socket is closed.
bool Admit(int client, sockaddr_storage& peer, Job& accepted) {
    core::NetAddress from =
        core::NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), socklen_t(sizeof peer));
    accepted = Job{client, HostKey::Of(from)};
    auto settings = policy::CurrentSettings();
    if ((from.IsInet() && settings->FromLoadBalancer(from.Inet())) ||
        (from.IsInet6() && settings->FromLoadBalancer6(from.Inet6())))
        accepted.host = HostKey{};
    std::unique_lock<std::mutex> lock(gSlotLock);
    int tableSize = static_cast<int>(gSlots.size());
    if (gThreadCount >= tableSize) {
        int count = gThreadCount;
        lock.unlock();
        Log(msg::kAcceptTooManyThreads, count, tableSize);
        metrics::Add(metrics::Get().overLimit);
        close(client);
        return false;
    }
    int perHost = NegotiatingLimit(settings->negotiatingPerHost, tableSize);
    if (!accepted.host.None() && !CountNegotiating(accepted.host, perHost, lock)) {
        close(client);
        return false;
    }
    ++gThreadCount;
    return true;
}

// What a connection thread does once its work is done: a job handed to it, or a connection
// it accepted and admitted. False when the thread is to end. `started`: the thread was
// started to accept.
bool NextJob(Job& job, bool started) {
    std::unique_lock<std::mutex> lock(gListenLock);
    bool turn = started;
    if (started) --gStarting;
    for (;;) {
        bool mayAccept = gGateOpen && !gPoolClosing && gInAccept < gAcceptCap;
        if (mayAccept && (turn || gHandOff.empty())) {
            turn = false;
            sockaddr_storage peer{};
            bool lingered = false;
            int client = AcceptOne(lock, peer, lingered);
            // With no client for a whole linger, one accepting thread is enough.
            if (lingered && gInAccept > 0) return false;
            if (client < 0) continue;
            bool last = gInAccept == 0;
            lock.unlock();
            // Admitted before another thread is found to accept, so that a client that came
            // earlier is counted (against its host, against the slots) before a later one.
            bool admitted = Admit(client, peer, job);
            lock.lock();
            if (--gAdmitting == 0 && gInAccept == 0) gAcceptsDrained.notify_all();
            bool start = last && NeedAcceptor();
            lock.unlock();
            if (start) StartAcceptor();
            if (admitted) return true;
            lock.lock();
            continue;
        }
        turn = false;
        if (!gHandOff.empty()) {
            job = gHandOff.back();
            gHandOff.pop_back();
            return true;
        }
        if (gPoolClosing || gWaitingThreads + gInAccept >= kMaxWaitingThreads) return false;
        ++gWaitingThreads;
        bool woken = gPoolWake.wait_for(lock, kWaitingLinger, [] {
            return !gHandOff.empty() || gAcceptTurns > 0 || gPoolClosing;
        });
        --gWaitingThreads;
        if (!woken) return false;
        // Taken even while the pool closes: a turn left over would keep NeedAcceptor from
        // finding a thread for the next loop's listener.
        if (gAcceptTurns > 0) {
            --gAcceptTurns;
            turn = true;
        }
    }
}

void* ConnectionThread(void* arg) {
    Job job = *static_cast<Job*>(arg);
    delete static_cast<Job*>(arg);
    for (;;) {
        if (job.fn != nullptr) {
            job.fn(job.arg);
        } else if (job.socket >= 0) {
            ServeConnection(job);
        }
        bool started = job.accept;
        job = Job{};
        if (!NextJob(job, started)) break;
    }
    return nullptr;
}

// Lets the process hold as many sockets as its hard limit allows, two per tunnel: the usual
// soft limit of 1024 would end a busy server long before its "Maximum Connections".
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool StartConnectionThread(const Job& job) {
    Job* arg = new (std::nothrow) Job(job);
    if (arg == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kConnectionStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ConnectionThread, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        errno = rc;
    }
    return rc == 0;
}

// Used whenever there is no listening socket: waits out a pause, then makes the listener,
// pausing the service itself while that fails, until it succeeds or a stop comes.
void WaitForListener() {
    if (gPause.load()) {
        Log(msg::kServiceWaitContinue);
        gContinue.wait();
        gPause.store(false);
        gContinue.reset();
        Log(msg::kServiceResumed);
    }
    while (!gStop.load()) {
        MakeListener(true);
        if (ListenFd() >= 0) break;
        // Paused before the message, so that a continue prompted by it is not ignored.
        gPause.store(true);
        Log(msg::kServiceSelfPause);
        ReportStatus(platform::SERVICE_PAUSED, 0, 0);
        gContinue.wait();
        gPause.store(false);
        gContinue.reset();
    }
}

// False when the table cannot be allocated (an absurd "Maximum Connections").
bool AllocateSlots(int size) {
    std::lock_guard<std::mutex> lock(gSlotLock);
    // Kept for the life of the process; a later loop (tests) only resizes an idle table.
    if (gThreadCount != 0) return true;
    try {
        gSlots.assign(static_cast<size_t>(size), ConnectionSlot{});
    } catch (const std::bad_alloc&) {
        gSlots.clear();
        return false;
    }
    return true;
}

}  // namespace

int ListenBacklog(int backlogSetting, int maxConnections, int ceiling) {
    return std::max(backlogSetting, std::min(SlotCount(maxConnections), ceiling));
}

int NegotiatingLimit(int setting, int slots) {
    return setting > 0 ? setting : std::max(1, slots / 4);
}

bool PostCleanup(void (*fn)(void*), void* arg) {
    Job job{-1, HostKey{}, fn, arg};
    return HandToWaitingThread(job) || StartConnectionThread(job);
}

void ConnectionNegotiated() {
    if (t_slot == SIZE_MAX) return;
    std::lock_guard<std::mutex> lock(gSlotLock);
    if (t_slot < gSlots.size()) StopCounting(gSlots[t_slot]);
}

bool ClientIdentified(const core::NetAddress& client) {
    HostKey host = HostKey::Of(client);
    if (t_slot == SIZE_MAX) return true;
    int setting = policy::CurrentSettings()->negotiatingPerHost;
    std::unique_lock<std::mutex> lock(gSlotLock);
    if (t_slot >= gSlots.size()) return true;
    ConnectionSlot& slot = gSlots[t_slot];
    StopCounting(slot);
    if (!CountNegotiating(host, NegotiatingLimit(setting, int(gSlots.size())), lock)) return false;
    slot.negotiating = true;
    slot.host = host;
    return true;
}

int MakeListener(bool restart) {
    if (restart) {
        std::string now = LocalTimeText();
        Log(msg::kListenerRestarting, "Quorvane Zq Server", now.c_str());
        CloseListener();
    }
    if (ListenFd() >= 0) return 0;

    auto settings = policy::CurrentSettings();
    uint16_t port = settings->port;
    if (port != 0) {
        if (ntohs(port) == 65535) port = htons(1080);
        Log(msg::kListenerPort, static_cast<int>(ntohs(port)));
    }
    gBoundPort.store(port);

    sockaddr_storage address{};
    socklen_t addressLength = sizeof(sockaddr_in);
    const char* text = "0.0.0.0";
    int hostPort = ntohs(port);
    int fd = -1;
    if (settings->ipv6) {
        // One socket for both families: IPv4 clients arrive as ::ffff:a.b.c.d, which the
        // pipeline turns back into IPv4 addresses.
        fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            sockaddr_in6 any6{};
            any6.sin6_family = AF_INET6;
            any6.sin6_addr = in6addr_any;
            any6.sin6_port = port;
            std::memcpy(&address, &any6, sizeof any6);
            addressLength = sizeof any6;
            text = "::";
        } else {
            Log(msg::kListenerNoInet6, hostPort);
        }
    }
    if (fd < 0) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = port;
        std::memcpy(&address, &any, sizeof any);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        Log(msg::kListenerSocketFailed, text, hostPort);
        return -1;
    }
    int on = 1;
    const zqlog::MessageId* message = nullptr;
    // Bounds how long an idle thread waits in accept before it may end (the linger).
    timeval linger{std::chrono::duration_cast<std::chrono::seconds>(kWaitingLinger).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        message = &msg::kListenerReuseFailed;
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        message = &msg::kListenerBindFailed;
    } else if (listen(fd, ListenBacklog(settings->backlog, settings->maxConnections,
                                        platform::ListenBacklogCeiling())) != 0) {
        message = &msg::kListenerListenFailed;
    }
    if (message != nullptr) {
        Log(*message, text, hostPort);
        close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(gListenLock);
    gListenFd = fd;
    return 0;
}

void RequestStop() {
    gStop.store(true);
    if (gPause.load()) {
        gContinue.set();
    } else {
        gOwnerWake.set();
    }
}

void RequestPause() {
    if (gPause.load()) return;
    gPause.store(true);
    gOwnerWake.set();
}

void RequestContinue() {
    if (gPause.load()) gContinue.set();
}

void RequestListenerRestart() {
    if (gPause.load() || gStop.load()) return;
    if (policy::CurrentSettings()->port == gBoundPort.load()) return;
    gRestart.store(true);
    gOwnerWake.set();
}

uint16_t BoundPort() {
    return gBoundPort.load();
}

int ListeningPort() {
    std::lock_guard<std::mutex> lock(gListenLock);
    if (gListenFd < 0) return -1;
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    if (getsockname(gListenFd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return -1;
    return core::NetAddressPort(
        core::NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address), len));
}

int ConnectionThreadCount() {
    std::lock_guard<std::mutex> lock(gSlotLock);
    return gThreadCount;
}

int AcceptingThreadCount() {
    std::lock_guard<std::mutex> lock(gListenLock);
    return gInAccept;
}

void SetConnectionRunner(ConnectionRunner runner) {
    gRunner.store(runner);
}

void ClearStopRequest() {
    gStop.store(false);
}

void AcceptLoop() {
    // A stop that came during start-up (a signal before the loop existed) is kept: clearing
    // it would leave the server running after it was told to stop.
    gPause.store(false);
    gRestart.store(false);
    gContinue.reset();
    gOwnerWake.reset();

    RaiseDescriptorLimit();
    OpenPool();
    if (!AllocateSlots(SlotCount(policy::CurrentSettings()->maxConnections))) gStop.store(true);

    if (!gStop.load()) {
        MakeListener(false);
        if (!ReportStatus(platform::SERVICE_RUNNING, 0, 0)) {
            CloseListener();
            gStop.store(true);
        }
    }
    if (!gStop.load()) OpenGate();

    // Connection threads accept; this thread owns the listener's life and acts on requests
    // and on the accept failures they report.
    bool exhausted = false;  // the last accept failed for want of descriptors or memory
    while (!gStop.load()) {
        if (ListenFd() < 0) {
            WaitForListener();
            if (gStop.load()) break;
            OpenGate();
            continue;
        }
        if (!gPause.load() && !gRestart.load()) gOwnerWake.wait();
        // Reset before acting, so that a request arriving meanwhile is not lost.
        gOwnerWake.reset();
        int error = 0;
        bool startFailed = false;
        {
            std::lock_guard<std::mutex> lock(gListenLock);
            error = gAcceptError;
            gAcceptError = 0;
            startFailed = gStartFailed;
            gStartFailed = false;
            if (gAccepted) exhausted = false;
            gAccepted = false;
        }
        if (gStop.load()) break;
        if (gPause.load()) {
            Log(msg::kServicePausing);
            CloseListener();
        } else if (gRestart.load()) {
            gRestart.store(false);
            MakeListener(true);
            OpenGate();
        } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // Out of descriptors or memory: the listener itself is sound. Closing it would let
            // a connection take its descriptor, the new listener would fail and the service
            // would pause itself (1047) for good. Wait for connections to end instead,
            // reporting the shortage once per run of failures.
            if (!exhausted) {
                errno = error;
                Log(msg::kAcceptFailed);
                exhausted = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            OpenGate();
        } else if (error != 0) {
            errno = error;
            Log(msg::kAcceptFailed);
            CloseListener();
        } else if (startFailed) {
            // No thread to accept could be started: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EnsureAcceptor();
        }
    }

    // No more accepts; make every connection's blocking calls fail, then give the threads a
    // moment to end.
    CloseListener();
    {
        std::unique_lock<std::mutex> lock(gSlotLock);
        gShuttingDown = true;
        for (ConnectionSlot& slot : gSlots) {
            if (slot.inUse && StillNames(slot)) shutdown(slot.socket, SHUT_RDWR);
        }
        gSlotsFree.wait_for(lock, kShutdownWait, [] { return gThreadCount == 0; });
    }
    ClosePool();
    std::lock_guard<std::mutex> lock(gSlotLock);
    gShuttingDown = false;  // a later loop (tests) starts afresh
}

}  // namespace sentryd
