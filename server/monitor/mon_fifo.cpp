#include "server/monitor/mon_fifo.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "server/core/types/metrics.h"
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
    Clock::time_point due;       // not delivered before: an update is held, the rest due at put
    Clock::time_point deadline;  // given up (1068) after
    std::shared_ptr<const std::string> path;
    uint16_t size = 0;
    uint8_t frame[kFrameMax];
};

constexpr int64_t SecondsToNanos(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::duration<double>(seconds))
        .count();
}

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

    std::atomic<int64_t> updateInterval{SecondsToNanos(kUpdateInterval)};

    std::mutex lock;  // the queue and the failure run
    std::condition_variable wake;
    std::condition_variable idle;
    // Allocated at the first queued record: kQueueCapacity queued items plus the one the
    // writer delivers, which stays in its slot (out of `order` and `freeSlots`) meanwhile.
    std::vector<Item> slots;
    std::vector<uint16_t> freeSlots;
    std::vector<uint16_t> order;  // the queued slots, in put order
    bool writerStarted = false;
    bool writerBusy = false;
    bool writerWaiting = false;
    Clock::time_point writerWakeAt;  // while waiting: when it looks again by itself
    bool failing = false;            // inside a run of failed deliveries (logged once per run)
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
    metrics::Add(metrics::Get().monitorDropped);  // one call per record lost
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

// Picks the first queued item that is due, in put order, and takes it out of the queue; when
// none is, sleeps until the earliest due time or a put that is due sooner. Returns its slot.
uint16_t NextDue(State& s, std::unique_lock<std::mutex>& guard) {
    for (;;) {
        auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        for (size_t i = 0; i < s.order.size(); ++i) {
            const Item& item = s.slots[s.order[i]];
            if (item.due <= now) {
                uint16_t slot = s.order[i];
                s.order.erase(s.order.begin() + static_cast<std::ptrdiff_t>(i));
                return slot;
            }
            if (item.due < earliest) earliest = item.due;
        }
        if (s.order.empty()) s.idle.notify_all();
        s.writerWaiting = true;
        s.writerWakeAt = earliest;
        if (earliest == Clock::time_point::max())
            s.wake.wait(guard);
        else
            s.wake.wait_until(guard, earliest);
        s.writerWaiting = false;
    }
}

void WriterLoop() {
    State& s = S();
    int delivered = -1;
    for (;;) {
        uint16_t slot;
        {
            std::unique_lock<std::mutex> guard(s.lock);
            if (delivered >= 0) s.freeSlots.push_back(static_cast<uint16_t>(delivered));
            s.writerBusy = false;
            slot = NextDue(s, guard);
            s.writerBusy = true;
        }
        // The slot is neither queued nor free, so no put touches it meanwhile.
        Deliver(s.slots[slot]);
        s.slots[slot].path.reset();
        delivered = slot;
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
        if (s.slots.empty()) {
            s.slots.resize(kQueueCapacity + 1);
            s.freeSlots.reserve(kQueueCapacity + 1);
            for (size_t i = kQueueCapacity + 1; i-- > 0;)
                s.freeSlots.push_back(static_cast<uint16_t>(i));
            s.order.reserve(kQueueCapacity);
        }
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
    const bool update = record->flags == kMonUpdate;
    const auto bound = std::chrono::nanoseconds(SecondsToNanos(kDeliveryBound));

    const char* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!StartWriter(s)) {
            dropped = "the monitor writer cannot start";
        } else {
            // The connection's latest queued record. Only its last update can be held: an
            // update queued before a start, failure or end of its connection was made due then.
            Item* last = nullptr;
            for (size_t i = s.order.size(); i-- > 0;) {
                Item& queued = s.slots[s.order[i]];
                if (queued.key != key) continue;
                last = &queued;
                break;
            }
            Item* slot = nullptr;
            auto wakeAt = Clock::time_point::max();
            if (update && last && last->flags == kMonUpdate) {
                // The unsent update gives way to this newer one and keeps its place and due
                // time, so the connection still gets at most one update per interval.
                slot = last;
                slot->deadline = std::max(slot->due, now) + bound;
            } else if (s.order.size() < kQueueCapacity) {
                if (!update && last && last->flags == kMonUpdate && last->due > now) {
                    // The last snapshot goes out now, ahead of the start, failure or end.
                    last->due = now;
                    last->deadline = now + bound;
                }
                slot = &s.slots[s.freeSlots.back()];
                s.order.push_back(s.freeSlots.back());
                s.freeSlots.pop_back();
                slot->key = key;
                slot->flags = record->flags;
                slot->due = update ? now + std::chrono::nanoseconds(
                                               s.updateInterval.load(std::memory_order_relaxed))
                                   : now;
                slot->deadline = slot->due + bound;
                slot->path = impl->pipeName;
                wakeAt = update ? slot->due : now;
            }
            if (!slot) {
                dropped = "the monitor queue is full";
            } else {
                slot->size = static_cast<uint16_t>(size);
                std::memcpy(slot->frame, frame, size);
                // No wake-up call while the writer works, nor for what it would sleep past.
                if (s.writerWaiting && wakeAt < s.writerWakeAt) s.wake.notify_one();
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
                           [&] { return s.order.empty() && !s.writerBusy; });
}

void MonFifoSetUpdateIntervalForTest(double seconds) {
    S().updateInterval.store(SecondsToNanos(seconds), std::memory_order_relaxed);
}

void MonFifoResetForTest() {
    State& s = S();
    {
        std::lock_guard<std::mutex> guard(s.nameLock);
        s.pipeName.reset();
        s.nameFailing = false;
    }
    s.absentUntil.store(1, std::memory_order_relaxed);
    MonFifoSetUpdateIntervalForTest(kUpdateInterval);
    std::lock_guard<std::mutex> guard(s.lock);
    s.failing = false;
}

}  // namespace monitor
