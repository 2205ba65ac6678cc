#include "server/core/event_relay.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "resources/messages.h"
#include "server/core/flow.h"
#include "server/core/log.h"
#include "server/core/types/relay_timeout.h"

namespace core {

namespace {

// More loops did not carry bulk traffic faster on 15 cores: the programs at both ends of the
// tunnels need cores too (docs/relay.md).
constexpr int kMaxLoops = 4;
// Asked for (the system may give less): a splice pair moves up to this much, and the loop's
// cost per byte falls with larger moves. 1 MiB is the default pipe-max-size, the most an
// unprivileged process may ask for.
constexpr int kPipeBytes = 1 << 20;
constexpr int kNoPipeLimit = 1 << 30;
constexpr int kPooledPipes = 16;       // idle pipes a loop keeps for the next tunnel
constexpr int64_t kPoolKeptMs = 1000;  // a loop with no tunnel for this long closes them
constexpr int64_t kUpdateEveryMs = 100;
// Blocks one direction moves before the loop serves other tunnels; it comes back to this one
// before it waits again.
constexpr int kBlocksPerTurn = 16;
constexpr uintptr_t kSideBit = 1;
constexpr uint32_t kWatched = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
// What a loop publishes of its wait: not waiting (or about to look at its inbox), waiting with
// no deadline, or the time it wakes by itself.
constexpr int64_t kAwake = INT64_MIN;
constexpr int64_t kForever = INT64_MAX;
constexpr int64_t kCoarseTickMs = 5;  // CLOCK_MONOTONIC_COARSE: a wait runs one tick long

int64_t NowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

const char* const kName[2] = {"client", "server"};

struct Pipe {
    int read = -1, write = -1;
    int capacity = 0;
};

struct Tunnel {
    RelayTunnel t;
    int fd[2];
    Pipe pipe[2];  // pipe[i] holds bytes read from side i on their way to the other side
    uint32_t held[2] = {0, 0};
    // Edge-triggered: the registration reports what is already there; a socket is assumed
    // writable until a write would block, and only then is its EPOLLOUT watched (and kept).
    bool readable[2] = {false, false};
    bool writable[2] = {true, true};
    bool outWatched[2] = {false, false};
    bool ended[2] = {false, false};   // side i sent its end of stream (half-close)
    bool shut[2] = {false, false};    // shutdown(SHUT_WR) passed to side i
    int urgent[2] = {-1, -1};         // an urgent byte from side i not yet sent on
    bool marked[2] = {false, false};  // side i signalled urgent data: splice may stop at the mark
    bool over = false;
    bool queued = false;  // on the loop's ready list
    bool dirty = false;   // counts moved since the last update put
    bool listed = false;  // on the loop's list of tunnels with an update due
    int64_t lastActivity = 0;
    Tunnel* prev = nullptr;  // the activity list, oldest first
    Tunnel* next = nullptr;
};

class Loop {
  public:
    // A loop is made once and may be started again after a stop (tests do): what it carried
    // has ended by then, so only the descriptors and the thread are new.
    bool Start() {
        stopping_ = false;  // no thread runs yet
        lastFlush_ = idleSince_ = 0;
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) return false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e) < 0) return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        // Only now: a tunnel taken in must have a thread to carry it.
        std::lock_guard<std::mutex> lock(inboxLock_);
        open_ = true;
        return true;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(inboxLock_);
            open_ = false;
            stopping_ = true;
        }
        Wake();
        if (thread_.joinable()) thread_.join();
        for (Pipe& p : pool_) ClosePipe(p);
        pool_.clear();
        if (epoll_ >= 0) close(epoll_);
        if (wake_ >= 0) close(wake_);
        epoll_ = wake_ = -1;
    }

    // Registers the tunnel's sockets on the calling thread and puts it in the inbox; takes
    // `t` in every case. The loop takes its inbox after every wait and before it handles what
    // the wait returned: the sockets are added and the tunnel pushed under the lock it takes
    // then, so an event can only name a tunnel it has taken.
    bool Adopt(Tunnel* t) {
        std::lock_guard<std::mutex> lock(inboxLock_);
        if (!open_) {
            delete t;
            return false;
        }
        if (!Watch(t, 0, EPOLL_CTL_ADD)) {
            delete t;
            return false;
        }
        if (!Watch(t, 1, EPOLL_CTL_ADD)) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, t->fd[0], nullptr);
            // An event of the client's side may be in the loop's hands already: the loop
            // drops the entry once it has seen it is over.
            t->over = true;
            inbox_.push_back(t);
            return false;
        }
        t->lastActivity = NowMs();
        inbox_.push_back(t);
        ++carried;
        // Data wakes the loop through its set. Otherwise a loop that would sleep past this
        // tunnel's deadline is woken to take it (every tunnel has the same time-out, so a loop
        // that carries tunnels wakes in time, unless a reconfigure has shortened it).
        int64_t deadline = t->lastActivity + int64_t(RelayTimeoutSeconds()) * 1000;
        if (wakeAt_ != kAwake && wakeAt_ > deadline + kCoarseTickMs) {
            Wake();  // under the lock: Stop closes the descriptor only after taking it
            wakeAt_ = kAwake;
        }
        return true;
    }

    std::atomic<int> carried{0};
    int largePipes = 0;  // open pipes that get kPipeBytes; those beyond keep the default size

  private:
    void Wake() {
        uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;  // a counter already raised wakes the loop as well
    }

    bool Watch(Tunnel* t, int side, int op) {
        epoll_event e{};
        e.events = kWatched | (t->outWatched[side] ? uint32_t(EPOLLOUT) : 0u);
        e.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(t) | uintptr_t(side));
        return epoll_ctl(epoll_, op, t->fd[side], &e) == 0;
    }

    // A write to `side` would block: from now on the set reports when it takes more.
    void WriteBlocked(Tunnel* t, int side) {
        t->writable[side] = false;
        if (t->outWatched[side]) return;
        t->outWatched[side] = true;
        // A modification reports a readiness that came since the write failed: none is lost.
        if (!Watch(t, side, EPOLL_CTL_MOD)) {
            Log(msg::kFlowRecvSelectFailed);
            End(t);
        }
    }

    void Run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            int64_t now = NowMs();
            Expire(now);
            FlushUpdates(now);
            Reap();  // before a wait: the time-outs just ended must not wait for an event
            TrimPool(now);
            int wait = ready_.empty() ? WaitMs(now) : 0;
            Publish(now, &wait);
            int n = epoll_wait(epoll_, events.data(), int(events.size()), wait);
            bool failed = n < 0 && errno != EINTR;
            if (TakeInbox() || failed) break;
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == nullptr) {
                    uint64_t count;
                    ssize_t r = read(wake_, &count, sizeof count);
                    (void)r;
                    continue;
                }
                uintptr_t bits = reinterpret_cast<uintptr_t>(p);
                Tunnel* t = reinterpret_cast<Tunnel*>(bits & ~kSideBit);
                if (!t->over) OnEvent(t, int(bits & kSideBit), events[i].events);
            }
            turn_.swap(ready_);
            for (Tunnel* t : turn_) {
                t->queued = false;
                if (!t->over) Serve(t);
            }
            turn_.clear();  // keeps its capacity: a busy loop allocates nothing per turn
            Reap();
            Drop();
        }
        // Stopping (or the set failed): nothing more comes in, what is carried ends at once.
        {
            std::lock_guard<std::mutex> lock(inboxLock_);
            open_ = false;
        }
        TakeInbox();
        while (first_ != nullptr) {
            Tunnel* t = first_;
            errno = ECONNRESET;
            Log(msg::kFlowRecvReadFailed, kName[0]);
            End(t);
        }
        Reap();
        Drop();
        FlushUpdates(NowMs(), true);
        ready_.clear();  // ended and freed above; a restarted loop must not serve them
    }

    // Says until when the loop sleeps, so that an adopter can tell whether its tunnel's
    // deadline needs a wake-up. A tunnel handed over since the inbox was last taken ends the
    // wait at once (its deadline is not in `wait`).
    void Publish(int64_t now, int* wait) {
        std::lock_guard<std::mutex> lock(inboxLock_);
        if (!inbox_.empty()) {
            *wait = 0;
        } else if (*wait != 0) {
            wakeAt_ = *wait < 0 ? kForever : now + *wait;
        }
    }

    // Takes in the tunnels handed over; true once the loop is to stop.
    bool TakeInbox() {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(inboxLock_);
            wakeAt_ = kAwake;
            taken_.swap(inbox_);
            stopping = stopping_;
        }
        for (Tunnel* t : taken_) {
            if (t->over) {
                dropped_.push_back(t);  // its registration failed: only an event may name it
                continue;
            }
            // Others may have been active since the hand-over: the list stays in order.
            if (last_ != nullptr && last_->lastActivity > t->lastActivity)
                t->lastActivity = last_->lastActivity;
            Append(t);
        }
        taken_.clear();
        return stopping;
    }

    void Drop() {
        for (Tunnel* t : dropped_) delete t;
        dropped_.clear();
    }

    int WaitMs(int64_t now) const {
        int64_t wait = -1;
        if (first_ != nullptr) {
            int64_t deadline = first_->lastActivity + int64_t(RelayTimeoutSeconds()) * 1000;
            wait = std::max<int64_t>(0, deadline - now);
        }
        if (!dirty_.empty()) {
            int64_t flush = std::max<int64_t>(0, lastFlush_ + kUpdateEveryMs - now);
            wait = wait < 0 ? flush : std::min(wait, flush);
        }
        if (first_ == nullptr && !pool_.empty()) {
            int64_t trim = std::max<int64_t>(0, idleSince_ + kPoolKeptMs - now);
            wait = wait < 0 ? trim : std::min(wait, trim);
        }
        // Coarse time: one tick more, so that a deadline is never seen a hair early.
        return wait < 0 ? -1 : int(std::min<int64_t>(wait + kCoarseTickMs, 1 << 30));
    }

    void OnEvent(Tunnel* t, int side, uint32_t ev) {
        if (t->ended[side] && (ev & (EPOLLERR | EPOLLHUP))) {
            // A reset of a side that has already sent its end ends the tunnel at once.
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(t->fd[side], SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error == 0)
                error = ECONNRESET;
            errno = error;
            Log(msg::kFlowRecvReadFailed, kName[side]);
            End(t);
            return;
        }
        if (ev & EPOLLPRI) {
            t->marked[side] = true;
            Urgent(t, side);
        }
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->readable[side] = true;
        if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) t->writable[side] = true;
        Queue(t);
    }

    void Queue(Tunnel* t) {
        if (t->queued) return;
        t->queued = true;
        ready_.push_back(t);
    }

    // Both directions, as far as they go in one turn.
    void Serve(Tunnel* t) {
        bool more = false;
        for (int side = 0; side < 2 && !t->over; ++side) more |= Pump(t, side);
        if (more && !t->over) Queue(t);
    }

    // Reads the urgent byte of `side` (if one is there) and sends it on as urgent data.
    void Urgent(Tunnel* t, int side) {
        if (t->ended[side] || t->urgent[side] >= 0) return;
        unsigned char byte;
        ssize_t n;
        do {
            n = recv(t->fd[side], &byte, 1, MSG_OOB | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return;  // no urgent byte after all (or already taken)
        Count(t, side, 1);
        t->urgent[side] = byte;
        SendUrgent(t, side);
    }

    void SendUrgent(Tunnel* t, int side) {
        int other = 1 - side;
        unsigned char byte = static_cast<unsigned char>(t->urgent[side]);
        ssize_t s;
        do {
            s = send(t->fd[other], &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (s < 0 && errno == EINTR);
        if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WriteBlocked(t, other);
            return;  // sent once the other side takes data again
        }
        t->urgent[side] = -1;  // sent, or (as with the copying relay) lost with its side
    }

    void Count(Tunnel* t, int side, uint32_t n) {
        if (side == 0) {
            *t->t.bytesOut += n;
        } else {
            *t->t.bytesIn += n;
        }
        t->dirty = true;
        if (!t->listed) {
            t->listed = true;
            dirty_.push_back(t);
        }
        Touch(t);
    }

    // Moves bytes from `side` to the other side until one of them would block. True when it
    // stopped only because its turn was used up.
    bool Pump(Tunnel* t, int side) {
        int other = 1 - side;
        Pipe& pipe = t->pipe[side];
        for (int blocks = 0;; ++blocks) {
            if (t->urgent[side] >= 0) {
                if (!t->writable[other]) return false;
                SendUrgent(t, side);
                if (t->urgent[side] >= 0) return false;
            }
            if (t->held[side] > 0) {
                if (!t->writable[other]) return false;
                ssize_t n = splice(pipe.read, nullptr, t->fd[other], nullptr, t->held[side],
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    t->held[side] -= uint32_t(n);
                    Touch(t);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    WriteBlocked(t, other);
                    return false;
                }
                WriteFailed(t, other, n < 0 ? errno : EIO);
                return false;
            }
            if (t->ended[side]) {
                PassEnd(t, side);
                return false;
            }
            if (!t->readable[side]) return false;
            if (blocks >= kBlocksPerTurn) return true;
            if (pipe.read < 0 && !Lend(pipe)) return Copy(t, side, blocks);
            ssize_t n = splice(t->fd[side], nullptr, pipe.write, nullptr, size_t(pipe.capacity),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                t->held[side] = uint32_t(n);
                Count(t, side, uint32_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (wouldBlock && !t->marked[side]) {
                t->readable[side] = false;
                GiveBack(pipe);
                return false;
            }
            if (n < 0 && !wouldBlock) {
                ReadFailed(t, side, errno);
                return false;
            }
            // 0 (the end of the stream), or splice stopped at the urgent mark (0, or "would
            // block" with the bytes after the mark waiting). The urgent byte goes first; then a
            // plain read steps over the mark (or finds the end).
            t->marked[side] = false;
            Urgent(t, side);
            if (t->urgent[side] >= 0) continue;
            if (!ReadPast(t, side)) return false;
        }
    }

    // Without a pipe (no descriptor left for one): the bytes are copied, peeked first and taken
    // only as far as the other side took them, so that nothing waits in user memory.
    bool Copy(Tunnel* t, int side, int blocks) {
        int other = 1 - side;
        for (;; ++blocks) {
            if (!t->writable[other] || !t->readable[side]) return false;
            if (blocks >= kBlocksPerTurn) return true;
            ssize_t n = recv(t->fd[side], scratch_, sizeof scratch_, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || t->marked[side]) {
                // The end, the urgent mark, a failure or nothing yet: as with a pipe.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !t->marked[side]) {
                    t->readable[side] = false;
                    return false;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ReadFailed(t, side, errno);
                    return false;
                }
                t->marked[side] = false;
                Urgent(t, side);
                if (t->urgent[side] >= 0) return false;
                return CopyPast(t, side);
            }
            ssize_t sent = send(t->fd[other], scratch_, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                WriteBlocked(t, other);
                return false;
            }
            if (sent < 0) {
                WriteFailed(t, other, errno);
                return false;
            }
            ssize_t taken = recv(t->fd[side], scratch_, size_t(sent), MSG_DONTWAIT);
            if (taken != sent) {
                ReadFailed(t, side, taken < 0 ? errno : EIO);
                return false;
            }
            Count(t, side, uint32_t(sent));
        }
    }

    // The copy's step at the urgent mark or the end of the stream: one plain read, sent
    // whole (a short block, so a blocked other side is waited for here: rare, bounded by the
    // time-out of the other side's socket).
    bool CopyPast(Tunnel* t, int side) {
        int other = 1 - side;
        ssize_t n;
        do {
            n = recv(t->fd[side], scratch_, 1, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            t->readable[side] = false;
            return false;
        }
        if (n < 0) {
            ReadFailed(t, side, errno);
            return false;
        }
        if (n == 0) {
            EndOfStream(t, side);
            return false;
        }
        ssize_t sent;
        do {
            sent = send(t->fd[other], scratch_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) {
            // The one byte past the mark cannot wait anywhere but here.
            WriteFailed(t, other, sent < 0 ? errno : EIO);
            return false;
        }
        Count(t, side, 1);
        return true;
    }

    // A copying read at the urgent mark or the end of the stream. True when the loop goes on.
    bool ReadPast(Tunnel* t, int side) {
        Pipe& pipe = t->pipe[side];
        ssize_t n;
        do {
            n = recv(t->fd[side], scratch_,
                     std::min<size_t>(sizeof scratch_, size_t(pipe.capacity)), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            // The pipe is empty and holds at least this much: the write is whole.
            ssize_t w = write(pipe.write, scratch_, size_t(n));
            if (w != n) {
                ReadFailed(t, side, w < 0 ? errno : EIO);
                return false;
            }
            t->held[side] = uint32_t(n);
            Count(t, side, uint32_t(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            t->readable[side] = false;
            GiveBack(pipe);
            return false;
        }
        if (n < 0) {
            ReadFailed(t, side, errno);
            return false;
        }
        GiveBack(pipe);
        EndOfStream(t, side);
        return false;
    }

    void EndOfStream(Tunnel* t, int side) {
        Log(msg::kIoPeerClosed, "ZqIORecv");
        if (!t->t.watch->halfClose) {
            errno = ECONNRESET;
            Log(msg::kFlowRecvReadFailed, kName[side]);
            End(t);
            return;
        }
        t->ended[side] = true;
        t->readable[side] = false;
        Touch(t);
        PassEnd(t, side);
    }

    // Side `side` has ended and all it sent has gone on: the half-close rule decides. The
    // tunnel is over once both ends have been passed on.
    void PassEnd(Tunnel* t, int side) {
        int other = 1 - side;
        if (t->shut[other] || t->held[side] > 0 || t->urgent[side] >= 0) return;
        t->shut[other] = true;
        if (FlowEndOfStream(t->t.watch, side, t->fd[other]) != 1) End(t);
    }

    void ReadFailed(Tunnel* t, int side, int error) {
        errno = error;
        Log(msg::kIoFailed, "ZqIORecv");
        errno = error;
        Log(msg::kFlowRecvReadFailed, kName[side]);
        End(t);
    }

    void WriteFailed(Tunnel* t, int side, int error) {
        errno = error;
        Log(msg::kIoFailed.As(core::kMisc, core::kWarning), "ZqIOSend");
        errno = error;
        Log(msg::kFlowSendWriteFailed, kName[side]);
        End(t);
    }

    // Ends the tunnels whose last activity is older than the time-out.
    void Expire(int64_t now) {
        int64_t limit = int64_t(RelayTimeoutSeconds()) * 1000;
        while (first_ != nullptr && now - first_->lastActivity >= limit) {
            Tunnel* t = first_;
            bool blocked = t->held[0] > 0 || t->held[1] > 0;
            errno = ETIMEDOUT;
            if (blocked) {
                // A write that could not finish within its budget, as the copying relay says.
                int to = t->held[0] > 0 ? 1 : 0;
                Log(msg::kIoTimedOut, "ZqIOSend");
                WriteFailed(t, to, ETIMEDOUT);
            } else {
                Log(msg::kFlowRecvInactivityTimeout);
                End(t);
            }
        }
    }

    // Puts the updates due, at most one per tunnel per interval: a monitor gets the newest
    // counts without a record per block.
    void FlushUpdates(int64_t now, bool all = false) {
        if (dirty_.empty() || (!all && now - lastFlush_ < kUpdateEveryMs)) return;
        lastFlush_ = now;
        for (Tunnel* t : dirty_) {
            t->listed = false;
            if (t->over) {
                delete t;  // ended meanwhile (Reap left it to this list)
            } else if (t->dirty) {
                t->dirty = false;
                t->t.update(t->t.owner);
            }
        }
        dirty_.clear();
    }

    void Touch(Tunnel* t) {
        t->lastActivity = NowMs();
        if (last_ == t) return;
        Unlink(t);
        Append(t);
    }

    void Append(Tunnel* t) {
        t->prev = last_;
        t->next = nullptr;
        if (last_) {
            last_->next = t;
        } else {
            first_ = t;
        }
        last_ = t;
    }

    void Unlink(Tunnel* t) {
        if (t->prev) {
            t->prev->next = t->next;
        } else if (first_ == t) {
            first_ = t->next;
        }
        if (t->next) {
            t->next->prev = t->prev;
        } else if (last_ == t) {
            last_ = t->prev;
        }
        t->prev = t->next = nullptr;
    }

    // Takes the tunnel out of the loop; its owner is told once this turn's events are done
    // (an event of the same turn may still name it).
    void End(Tunnel* t) {
        if (t->over) return;
        t->over = true;
        *t->t.status = -1;
        for (int side = 0; side < 2; ++side) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, t->fd[side], nullptr);
            if (t->held[side] > 0) {
                ClosePipe(t->pipe[side]);  // bytes nobody will take
                t->held[side] = 0;
            } else {
                GiveBack(t->pipe[side]);
            }
        }
        Unlink(t);
        if (t->dirty) {
            t->dirty = false;
            t->t.update(t->t.owner);  // the last counts before the end record
        }
        ended_.push_back(t);
    }

    void Reap() {
        for (Tunnel* t : ended_) {
            --carried;
            RelayTunnel done = t->t;
            if (!t->listed) delete t;  // else FlushUpdates deletes it
            done.finished(done.owner);
        }
        ended_.clear();
    }

    // A loop that has carried nothing for a while gives its pooled pipes back: an idle
    // server holds no descriptors for moving data.
    void TrimPool(int64_t now) {
        if (first_ != nullptr || !ended_.empty()) {
            idleSince_ = now;
            return;
        }
        if (pool_.empty() || now - idleSince_ < kPoolKeptMs) return;
        for (Pipe& p : pool_) ClosePipe(p);
        pool_.clear();
    }

    bool Lend(Pipe& p) {
        if (!pool_.empty()) {
            p = pool_.back();
            pool_.pop_back();
            return true;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return false;
        // May be refused: the default size serves.
        if (openPipes_ < largePipes) fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
        int size = fcntl(fds[1], F_GETPIPE_SZ);
        p = Pipe{fds[0], fds[1], size > 0 ? std::min(size, kPipeBytes) : 4096};
        ++openPipes_;
        return true;
    }

    void GiveBack(Pipe& p) {
        if (p.read < 0) return;
        if (int(pool_.size()) < kPooledPipes) {
            pool_.push_back(p);
        } else {
            ClosePipe(p);
        }
        p = Pipe{};
    }

    void ClosePipe(Pipe& p) {
        if (p.read < 0) return;
        close(p.read);
        close(p.write);
        p = Pipe{};
        --openPipes_;
    }

    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::mutex inboxLock_;
    // Under inboxLock_:
    std::vector<Tunnel*> inbox_;
    bool open_ = false;      // takes tunnels
    bool stopping_ = false;  // the thread is to end
    int64_t wakeAt_ = kAwake;
    std::vector<Tunnel*> ready_;
    // The other halves of the inbox and ready_ swaps, kept so that their buffers are reused.
    std::vector<Tunnel*> taken_;
    std::vector<Tunnel*> turn_;
    std::vector<Tunnel*> dirty_;
    std::vector<Tunnel*> ended_;
    std::vector<Tunnel*> dropped_;
    std::vector<Pipe> pool_;
    Tunnel* first_ = nullptr;
    Tunnel* last_ = nullptr;
    int64_t lastFlush_ = 0;
    int64_t idleSince_ = 0;
    int openPipes_ = 0;  // lent and pooled
    char scratch_[64 << 10];
};

// The loops. A loop once made is never freed and the table is fixed while loops run, so an
// adoption reads it without a lock: a stale count only leads to a loop that refuses (under its
// own lock) while it is stopped. The lock orders starts and stops.
std::mutex g_loopsLock;
Loop* g_loops[kMaxLoops] = {};
std::atomic<int> g_loopCount{0};
std::atomic<unsigned> g_next{0};

// The pipes of an unprivileged user share pipe-user-pages-soft, beyond which every new pipe
// of that user gets a single page; the large pipes of all loops take at most half of it, and
// the pipes beyond keep the system's default size. The limit does not bind a process with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
int LargePipesPerLoop(int loops) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    auto has = [&caps](int cap) { return (caps[cap / 32].effective >> (cap % 32)) & 1u; };
    if (syscall(SYS_capget, &header, caps) == 0 && (has(CAP_SYS_RESOURCE) || has(CAP_SYS_ADMIN)))
        return kNoPipeLimit;
    long pages = 16384;  // the kernel's default
    if (FILE* f = fopen("/proc/sys/fs/pipe-user-pages-soft", "re")) {
        if (fscanf(f, "%ld", &pages) != 1) pages = 16384;
        fclose(f);
    }
    if (pages == 0) return kNoPipeLimit;
    return int(std::min<long>(pages / 2 / loops / (kPipeBytes / 4096), kNoPipeLimit));
}

}  // namespace

int StartRelayLoops(int loops) {
    std::lock_guard<std::mutex> lock(g_loopsLock);
    if (g_loopCount.load() > 0) return 0;
    if (loops <= 0) loops = int(std::max(1u, std::thread::hardware_concurrency()));
    loops = std::min(loops, kMaxLoops);
    int largePipes = LargePipesPerLoop(loops);
    int started = 0;
    for (; started < loops; ++started) {
        if (g_loops[started] == nullptr) g_loops[started] = new (std::nothrow) Loop;
        if (g_loops[started] == nullptr) break;
        g_loops[started]->largePipes = largePipes;
        if (!g_loops[started]->Start()) {
            g_loops[started]->Stop();
            break;
        }
    }
    g_loopCount.store(started, std::memory_order_release);
    return started == 0 ? -1 : 0;
}

void StopRelayLoops() {
    std::lock_guard<std::mutex> lock(g_loopsLock);
    int n = g_loopCount.exchange(0);
    for (int i = 0; i < n; ++i) g_loops[i]->Stop();
}

bool RelayLoopsRunning() {
    return g_loopCount.load() > 0;
}

bool AdoptTunnel(const RelayTunnel& tunnel) {
    unsigned count = unsigned(g_loopCount.load(std::memory_order_acquire));
    if (count == 0) return false;
    if (!FlowNonBlocking(tunnel.client) || !FlowNonBlocking(tunnel.dest)) return false;
    Tunnel* t = new (std::nothrow) Tunnel;
    if (t == nullptr) return false;
    t->t = tunnel;
    t->fd[0] = tunnel.client;
    t->fd[1] = tunnel.dest;
    // The loop carrying the fewest tunnels, ties dealt in turn: tunnels end at different
    // times, and dealing in turn alone would leave loops uneven.
    unsigned first = g_next.fetch_add(1, std::memory_order_relaxed) % count;
    unsigned pick = first;
    int fewest = g_loops[first]->carried.load(std::memory_order_relaxed);
    for (unsigned i = 1; i < count && fewest > 0; ++i) {
        unsigned j = (first + i) % count;
        int carried = g_loops[j]->carried.load(std::memory_order_relaxed);
        if (carried < fewest) {
            fewest = carried;
            pick = j;
        }
    }
    return g_loops[pick]->Adopt(t);
}

int CarriedTunnels(int loop) {
    int count = g_loopCount.load(std::memory_order_acquire);
    if (loop >= 0) return loop < count ? g_loops[loop]->carried.load() : 0;
    int n = 0;
    for (int i = 0; i < count; ++i) n += g_loops[i]->carried.load();
    return n;
}

}  // namespace core
