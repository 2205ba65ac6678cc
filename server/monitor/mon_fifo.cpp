#include "server/monitor/mon_fifo.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "server/monitor/mon_log.h"

namespace monitor {
namespace {

using Clock = std::chrono::steady_clock;

// How long a socket path found absent (or refusing) is taken as absent without looking again,
// and how long a failed registry read is remembered before the next open reads again.
constexpr auto kAbsentCacheTime = std::chrono::seconds(1);
constexpr auto kNameRetryTime = std::chrono::seconds(5);
constexpr size_t kQueueCapacity = 512;

struct ChannelImpl : MonChannel {
    std::shared_ptr<const std::string> pipeName;
};

struct Item {
    uint64_t key = 0;  // the record's identity: thread handle and sequence
    uint32_t flags = 0;
    Clock::time_point deadline;
    std::shared_ptr<const std::string> path;
    uint16_t size = 0;
    uint8_t frame[kFrameMax];
};

// Process-wide state. Allocated once and never destroyed: the writer thread and late callers
// may still use it while static destructors run at exit.
struct State {
    std::mutex nameLock;
    std::shared_ptr<const std::string> pipeName;  // guarded by nameLock
    Clock::time_point nameRetryAfter;             // guarded by nameLock
    bool nameFailing = false;                     // guarded by nameLock

    std::atomic<int> openCount{0};
    // Steady-clock nanoseconds until which the listener is taken as absent; 0 when it is
    // believed present. Starts expired, so the first put looks at the path.
    std::atomic<int64_t> absentUntil{1};

    std::mutex lock;  // the queue and the failure run
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<Item> ring;  // allocated at the first queued record
    size_t head = 0;
    size_t count = 0;
    bool writerStarted = false;
    bool writerBusy = false;
    bool writerWaiting = false;
    bool failing = false;  // inside a run of failed deliveries (logged once per run)
};

State& S() {
    static State* state = new State;
    return *state;
}

int64_t Nanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void MarkAbsent(Clock::time_point now) {
    S().absentUntil.store(Nanos(now + kAbsentCacheTime), std::memory_order_relaxed);
}

// Logs a failed delivery when it opens a run of failures.
void DeliveryFailed(int id, const std::string& path, const char* reason) {
    State& s = S();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.failing) return;
        s.failing = true;
    }
    MonLog(id, path.c_str(), reason);
}

void DeliverySucceeded() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failing = false;
}

bool ValidSocketPath(const std::string& path) {
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

// One record over its own connection, within the item's deadline.
void Deliver(const Item& item) {
    auto now = Clock::now();
    const std::string& path = *item.path;
    if (now >= item.deadline) {
        DeliveryFailed(kMsgNotDelivered, path, "not delivered in time");
        return;
    }
    if (Nanos(now) < S().absentUntil.load(std::memory_order_relaxed)) return;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DeliveryFailed(kMsgNotDelivered, path, strerror(errno));
        return;
    }
    // SO_SNDTIMEO bounds both a connect to a listener whose backlog is full and the writes.
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(item.deadline - now);
    timeval tv{};
    tv.tv_sec = remaining.count() / 1000000;
    tv.tv_usec = remaining.count() % 1000000;
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR && Clock::now() < item.deadline);
    if (rc < 0) {
        int e = errno;
        close(fd);
        if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) {
            MarkAbsent(Clock::now());  // nobody listens: quiet, as when no monitor runs
        } else if (e == EAGAIN || e == EINPROGRESS || e == ETIMEDOUT || e == EINTR) {
            DeliveryFailed(kMsgNotDelivered, path, "the monitor does not accept connections");
        } else {
            DeliveryFailed(kMsgNotDelivered, path, strerror(e));
        }
        return;
    }

    // Whoever created the socket path receives every connection's user and destination:
    // only root and our own user may.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        close(fd);
        DeliveryFailed(kMsgNotDelivered, path, "the listener belongs to another user");
        return;
    }

    size_t done = 0;
    while (done < item.size) {
        ssize_t n = send(fd, item.frame + done, item.size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = errno;
        if (n < 0 && e == EINTR && Clock::now() < item.deadline) continue;
        close(fd);
        if (n < 0 && (e == EAGAIN || e == EINTR))
            DeliveryFailed(kMsgNotDelivered, path, "the monitor does not read");
        else
            DeliveryFailed(kMsgWriteFailed, path, strerror(e));
        return;
    }
    close(fd);
    DeliverySucceeded();
}

void WriterLoop() {
    State& s = S();
    auto item = std::make_unique<Item>();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(s.lock);
            s.writerBusy = false;
            if (s.count == 0) s.idle.notify_all();
            s.writerWaiting = true;
            s.wake.wait(guard, [&] { return s.count != 0; });
            s.writerWaiting = false;
            Item& front = s.ring[s.head];
            item->key = front.key;
            item->flags = front.flags;
            item->deadline = front.deadline;
            item->path = std::move(front.path);
            item->size = front.size;
            std::memcpy(item->frame, front.frame, front.size);
            s.head = (s.head + 1) % kQueueCapacity;
            --s.count;
            s.writerBusy = true;
        }
        Deliver(*item);
        item->path.reset();
    }
}

// Reads "NamedPipe File"; logs 1076 or 1077 on the way when `log` (1071 is the caller's).
std::shared_ptr<const std::string> ReadPipeName(bool log) {
    using namespace platform;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMonitorKey, &key) != ERROR_SUCCESS) {
        if (log) MonLog(kMsgNoRegKey, kMonitorKey);
        return nullptr;
    }
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, kPipeNameValue, &type, nullptr, &size);
    if ((rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) || type != REG_SZ) {
        RegCloseKey(key);
        if (log) MonLog(kMsgNoRegValue, kMonitorKey, kPipeNameValue);
        return nullptr;
    }
    std::string value(size, '\0');
    rc = RegQueryValueEx(key, kPipeNameValue, &type, value.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return nullptr;
    value.resize(strnlen(value.data(), std::min<size_t>(size, value.size())));
    if (!ValidSocketPath(value)) return nullptr;
    return std::make_shared<const std::string>(std::move(value));
}

// The pipe name, read at the first successful open. A failed read is logged when it opens a
// run of failures and not retried for a few seconds: without the value every connection opens
// a channel, and a registry read plus three messages per connection would flood the log.
std::shared_ptr<const std::string> PipeName() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.nameLock);
    if (s.pipeName) return s.pipeName;
    auto now = Clock::now();
    if (s.nameFailing && now < s.nameRetryAfter) return nullptr;
    // A read that repeats a known failure logs nothing again.
    bool log = !s.nameFailing;
    std::shared_ptr<const std::string> name = ReadPipeName(log);
    if (!name && log) MonLog(kMsgNoPipeName);
    if (!name) {
        s.nameFailing = true;
        s.nameRetryAfter = now + kNameRetryTime;
        return nullptr;
    }
    s.nameFailing = false;
    s.pipeName = name;
    return name;
}

// Allocates the queue and starts the writer at the first record; called with s.lock held.
// False when either cannot be had (the record is then dropped).
bool StartWriter(State& s) {
    if (s.writerStarted) return true;
    try {
        if (s.ring.empty()) s.ring.resize(kQueueCapacity);
        std::thread(WriterLoop).detach();
    } catch (...) {
        return false;
    }
    s.writerStarted = true;
    return true;
}

int FifoPutImpl(MonChannel* channel, const MonitorRecord* record) {
    return MonFifoPut(channel, record);
}

int FifoCloseImpl(MonChannel* channel) {
    return MonFifoClose(channel);
}

}  // namespace

int ZqMonFifoOpen(const char* /*name*/, int mode, MonChannel** out) {
    if (mode != 0 && mode != 1) {
        MonLog(kMsgBadMode, "ZqMonFifoOpen", mode);
        errno = EINVAL;
        return -1;
    }
    auto* channel = new (std::nothrow) ChannelImpl{};
    if (!channel) {
        MonLog(kMsgOutOfMemory, "ZqMonFifoOpen");
        return -1;
    }
    channel->tag = kClosedTag;
    channel->mode = mode;
    channel->put = FifoPutImpl;
    channel->close = FifoCloseImpl;
    try {
        channel->pipeName = PipeName();
    } catch (const std::bad_alloc&) {
        MonLog(kMsgOutOfMemory, "ZqMonFifoOpen");
    }
    if (!channel->pipeName) {
        delete channel;
        return -1;
    }
    channel->tag = kChannelOpenTag;
    *out = channel;
    S().openCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int ZqMonSendData(MonChannel* channel, const MonitorRecord* record) {
    if (!channel || channel->tag != kChannelOpenTag) {
        MonLog(kMsgBadHandle, "ZqMonSendData", static_cast<void*>(channel));
        return -1;
    }
    return channel->put(channel, record);
}

int ZqMonClose(MonChannel* channel) {
    if (!channel || channel->tag != kChannelOpenTag) {
        MonLog(kMsgBadHandle, "ZqMonClose", static_cast<void*>(channel));
        return -1;
    }
    return channel->close(channel);
}

int MonFifoPut(MonChannel* channel, const MonitorRecord* record) {
    if (!channel || channel->tag != kChannelOpenTag) {
        MonLog(kMsgBadHandle, "MonFifoPut", static_cast<void*>(channel));
        errno = EINVAL;
        return -1;
    }
    auto* impl = static_cast<ChannelImpl*>(channel);
    State& s = S();

    // Fast path while no monitor runs: one clock read, and a look at the path once a second.
    auto now = Clock::now();
    int64_t absent = s.absentUntil.load(std::memory_order_relaxed);
    if (absent != 0) {
        if (Nanos(now) < absent) return -1;
        struct stat st;
        if (stat(impl->pipeName->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            MarkAbsent(now);
            return -1;
        }
        s.absentUntil.store(0, std::memory_order_relaxed);
    }

    uint8_t frame[kFrameMax];
    size_t size = MonMsgEncodeFrame(*record, frame);
    uint64_t key = uint64_t{record->threadHandle} << 16 | record->sequence;
    auto deadline = now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kDeliveryBound));

    const char* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!StartWriter(s)) {
            dropped = "the monitor writer cannot start";
        } else {
            Item* slot = nullptr;
            if (record->flags == kMonUpdate) {
                // An unsent update of this connection gives way to this newer one; anything
                // else of the connection queued after it keeps the order.
                for (size_t i = s.count; i-- > 0;) {
                    Item& queued = s.ring[(s.head + i) % kQueueCapacity];
                    if (queued.key != key) continue;
                    if (queued.flags == kMonUpdate) slot = &queued;
                    break;
                }
            }
            if (!slot && s.count < kQueueCapacity) {
                slot = &s.ring[(s.head + s.count) % kQueueCapacity];
                ++s.count;
                slot->path = impl->pipeName;
            }
            if (!slot) {
                dropped = "the monitor queue is full";
            } else {
                slot->key = key;
                slot->flags = record->flags;
                slot->deadline = deadline;
                slot->size = static_cast<uint16_t>(size);
                std::memcpy(slot->frame, frame, size);
                if (s.writerWaiting) s.wake.notify_one();  // no wake-up call while it works
            }
        }
    }
    if (dropped) {
        // Logged once per run of failures, like every other record that is not delivered.
        DeliveryFailed(kMsgNotDelivered, *impl->pipeName, dropped);
        return -1;
    }
    return static_cast<int>(size - 2);
}

int MonFifoClose(MonChannel* channel) {
    if (!channel || channel->tag != kChannelOpenTag) {
        MonLog(kMsgBadHandle, "MonFifoClose", static_cast<void*>(channel));
        return -1;
    }
    channel->tag = kClosedTag;
    S().openCount.fetch_sub(1, std::memory_order_relaxed);
    delete static_cast<ChannelImpl*>(channel);
    return 0;
}

bool MonFifoFlush(double seconds) {
    State& s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.idle.wait_for(guard, std::chrono::duration<double>(seconds),
                           [&] { return s.count == 0 && !s.writerBusy; });
}

void MonFifoResetForTest() {
    State& s = S();
    {
        std::lock_guard<std::mutex> guard(s.nameLock);
        s.pipeName.reset();
        s.nameFailing = false;
    }
    s.absentUntil.store(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(s.lock);
    s.failing = false;
}

}  // namespace monitor
