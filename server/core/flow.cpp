#include "server/core/flow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/types/relay_timeout.h"

namespace core {

namespace {

// While one side keeps filling whole blocks, the next block is taken from it without polling
// first, up to this many in a row; then a poll lets the other side and urgent data in. Only
// for small blocks: with large ones the wait lets a block fill and wakes the far side less
// often, which measured faster.
constexpr int kMaxRun = 8;
constexpr uint32_t kMaxRunBlock = 64u << 10;

bool Plain(const IoContext* client, const IoContext* dest) {
    return client->encapsulate == nullptr && dest->encapsulate == nullptr && client->Pending() == 0;
}

// Waits until `socket` is writable, spending `*budget`. 0 ready, -1 (errno ETIMEDOUT or the
// poll error) otherwise.
int WaitWritable(int socket, double* budget) {
    for (;;) {
        if (*budget <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        double wanted = *budget * 1000.0;
        int ms = wanted >= 2147483647.0 ? 2147483647 : std::max(1, int(wanted + 0.999));
        pollfd p{socket, POLLOUT, 0};
        auto start = std::chrono::steady_clock::now();
        int r = poll(&p, 1, ms);
        *budget -= std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r > 0) return 0;
        if (r == 0) {
            *budget = 0;
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

// Moves the held block from the pipe to `socket`, all of it. Returns its size, or -1 with
// the messages of a failed write-all send.
int SpliceOut(FlowPipe* pipe, int socket, double budget) {
    uint32_t left = pipe->held;
    while (left > 0) {
        ssize_t n =
            splice(pipe->fds[0], nullptr, socket, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            left -= uint32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitWritable(socket, &budget) == 0) continue;
            if (errno == ETIMEDOUT) Log(msg::kIoTimedOut, "ZqIOSend");
        } else if (n == 0) {
            errno = EIO;
        }
        Log(msg::kIoFailed.As(core::kMisc, core::kWarning), "ZqIOSend");
        pipe->Release();  // what is left of the block is never sent
        pipe->broken = true;
        return -1;
    }
    int moved = int(pipe->held);
    pipe->held = 0;
    pipe->owner = nullptr;
    return moved;
}

// A relay quiet for this long gives back what it holds only for moving data (the buffer and
// the pipe with its two descriptors), so that idle tunnels stay small.
constexpr int kTrimAfterMs = 1000;

void TrimWhileIdle(RelayBuffer* buffer, FlowPipe* pipe) {
    if (buffer->length == 0 && buffer->data != nullptr) {
        std::free(buffer->data);  // Flow Setup allocates it again when data comes
        *buffer = RelayBuffer{};
    }
    if (pipe && pipe->engaged && pipe->held == 0) {
        pipe->Release();
        pipe->engaged = false;  // a full read engages it again
    }
}

bool Ended(const FlowWatch* watch, int side) {
    return watch->halfClose && watch->ended[side];
}

// A side that has ended is still polled (for no event) so that its reset ends the tunnel at
// once. Returns the error it reports, or 0 when it reports none.
int ResetOfEndedSide(const pollfd& p) {
    if (!(p.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error == 0) error = ECONNRESET;
    return error;
}

// What a step of a Flow Recv returns when it has not decided the call's result: the call
// goes on with its next step, or (kWaitAgain) with a new turn of its loop.
constexpr int kGoOn = INT_MIN;
constexpr int kWaitAgain = INT_MIN + 1;

// One Flow Recv call: the sides it watches, its wait and its steps.
class Receive {
  public:
    Receive(FlowWatch* watch, IoContext* client, IoContext* dest, RelayBuffer* buffer,
            int* direction)
        : watch_(watch),
          side_{client, dest},
          pipe_(watch->zeroCopy ? watch->pipe : nullptr),
          buffer_(buffer),
          direction_(direction) {
        timeout_ = RelayTimeoutSeconds();
        waitMs_ = timeout_ > 2147483 ? 2147483647 : timeout_ * 1000;
    }

    int Run() {
        for (;;) {
            if (!watch_->readable[0] && !watch_->readable[1]) {
                Log(msg::kFlowRecvNoDescriptor);
                return -1;
            }
            int r = ContinueStreak();
            if (r == kGoOn) r = ChooseSide();
            if (r == kGoOn) r = SpliceIn();
            if (r == kGoOn) r = CopyIn();
            if (r != kGoOn && r != kWaitAgain) return r;
        }
    }

  private:
    static constexpr const char* kNames[2] = {"client", "server"};

    // The pipe when this call may move the chosen block through it.
    FlowPipe* UsablePipe() const {
        return pipe_ && !pipe_->broken && Plain(side_[0], side_[1]) ? pipe_ : nullptr;
    }
    // A pipe that can take a whole new block: engaged, empty, and the buffer empty too.
    FlowPipe* ReadyPipe() const {
        FlowPipe* pipe = UsablePipe();
        return pipe && pipe->engaged && pipe->held == 0 && buffer_->length == 0 &&
                       buffer_->data != nullptr
                   ? pipe
                   : nullptr;
    }

    // Block `n` (> 0) of side `i` is in the pipe: the buffer's length counts it.
    int Held(FlowPipe* pipe, ssize_t n) {
        pipe->held = uint32_t(n);
        pipe->owner = buffer_->data;
        buffer_->length += uint32_t(n);
        return int(n);
    }

    // The side whose last block filled the pipe is likely to have the next one: take it
    // without a wait, a few times in a row. Nothing there, the urgent mark, an end or an
    // error leave the decision to the wait, urgent data first, exactly as without this.
    int ContinueStreak() {
        FlowPipe* pipe = afterFalseSignal_ ? nullptr : ReadyPipe();
        if (pipe && pipe->streak >= 0 && pipe->run < kMaxRun && watch_->readable[pipe->streak]) {
            int i = pipe->streak;
            size_t want = std::min<uint32_t>(buffer_->capacity, pipe->capacity);
            if (want > kMaxRunBlock) want = 0;
            ssize_t n = 0;
            while (want > 0 &&
                   (n = splice(side_[i]->socket, nullptr, pipe->fds[1], nullptr, want,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK)) < 0 &&
                   errno == EINTR) {
            }
            pipe->streak = want > 0 && n == ssize_t(want) ? i : -1;
            if (n > 0) {
                ++pipe->run;
                *direction_ = i == 0 ? kDirToServer : kDirToClient;
                return Held(pipe, n);
            }
        }
        if (pipe_) pipe_->run = 0;
        return kGoOn;
    }

    // Waits for a side with data: decoded bytes waiting in the client's context first, then
    // urgent data before ordinary data, the client before the other side.
    int ChooseSide() {
        urgent_ = false;
        chosen_ = -1;
        if (side_[0]->Pending() > 0) {
            chosen_ = 0;
        } else {
            pollfd fds[2];
            int index[2];
            int n = 0;
            for (int i = 0; i < 2; ++i) {
                short events = POLLIN;
                if (watch_->urgent[i]) events |= POLLPRI;
                if (Ended(watch_, i)) {
                    events = 0;
                } else if (!watch_->readable[i]) {
                    continue;
                }
                fds[n] = pollfd{side_[i]->socket, events, 0};
                index[n++] = i;
            }
            int r;
            if (watch_->zeroCopy && !afterFalseSignal_ && waitMs_ > kTrimAfterMs) {
                r = poll(fds, nfds_t(n), kTrimAfterMs);
                if (r == 0) {
                    TrimWhileIdle(buffer_, pipe_);
                    r = poll(fds, nfds_t(n), waitMs_ - kTrimAfterMs);
                }
            } else {
                r = poll(fds, nfds_t(n), waitMs_);
            }
            if (r < 0 && errno == EINTR) return kWaitAgain;
            if (r < 0) {
                Log(msg::kFlowRecvSelectFailed);
                return -1;
            }
            if (r == 0) {
                if (afterFalseSignal_) return 1;
                Log(msg::kFlowRecvInactivityTimeout);
                errno = ETIMEDOUT;
                return -1;
            }
            for (int k = 0; k < n; ++k) {
                if (!Ended(watch_, index[k])) continue;
                if (int error = ResetOfEndedSide(fds[k])) {
                    errno = error;
                    Log(msg::kFlowRecvReadFailed, kNames[index[k]]);
                    return -1;
                }
                fds[k].revents = 0;
            }
            for (int k = 0; k < n && chosen_ < 0; ++k)
                if (fds[k].revents & POLLPRI) chosen_ = index[k], urgent_ = true;
            for (int k = 0; k < n && chosen_ < 0; ++k)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) chosen_ = index[k];
            if (chosen_ < 0) {
                Log(msg::kFlowRecvBadDescriptorSet);
                return -1;
            }
        }
        *direction_ = chosen_ == 0 ? kDirToServer : kDirToClient;
        if (buffer_->data == nullptr && FlowSetup(buffer_) < 0) return -1;
        return kGoOn;
    }

    // Ordinary data of the chosen side into the engaged pipe. An end of stream, the urgent
    // mark ahead and EAGAIN leave it to the copying read, exactly as without the pipe.
    int SpliceIn() {
        FlowPipe* pipe = urgent_ ? nullptr : ReadyPipe();
        if (pipe == nullptr) return kGoOn;
        size_t want = std::min<uint32_t>(buffer_->capacity - buffer_->length, pipe->capacity);
        ssize_t n;
        do {
            n = splice(side_[chosen_]->socket, nullptr, pipe->fds[1], nullptr, want,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } while (n < 0 && errno == EINTR);
        pipe->streak = n == ssize_t(want) ? chosen_ : -1;
        if (n > 0) return Held(pipe, n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno != EINVAL && errno != ENOSYS) {
                Log(msg::kIoFailed, "ZqIORecv");
                Log(msg::kFlowRecvReadFailed, kNames[chosen_]);
                return -1;
            }
            pipe->broken = true;
        }
        return kGoOn;
    }

    // The copying read of the chosen side, and what its result means: urgent data forwarded
    // at once, a block, an end of stream (passed on with half-close), a false urgent signal.
    int CopyIn() {
        IoContext* io = side_[chosen_];
        FlowPipe* pipe = UsablePipe();  // before the read: it may leave decoded bytes behind
        double budget = timeout_;
        int room = int(buffer_->capacity - buffer_->length);
        uint8_t* at = buffer_->data + buffer_->length;
        int got;
        if (urgent_) {
            got = ZqIORecv(io->socket, io, at, room, MSG_OOB, kIoOutOfBand | kIoBudget | kIoRestart,
                           &budget);
        } else {
            got = ZqIORecv(io->socket, io, at, room, 0,
                           kIoBudget | kIoRestart | (watch_->halfClose ? kIoEndOfStream : 0),
                           &budget);
        }
        if (got > 0 && urgent_) {
            ForwardUrgent(at, got);
            return 1;
        }
        if (got > 0) {
            buffer_->length += uint32_t(got);
            // A read that fills the buffer: the stream is busy, later blocks take the pipe.
            if (pipe && !pipe->engaged && got == room)
                pipe->Engage(side_[0]->socket, side_[1]->socket, buffer_->capacity);
            return got;
        }
        if (got == 0 && !urgent_ && watch_->halfClose) {
            int going = FlowEndOfStream(watch_, chosen_, side_[1 - chosen_]->socket);
            return going == 1 ? kWaitAgain : going;  // 1: the other direction goes on
        }
        if (got == 0) return 0;
        if (urgent_ && (errno == EINVAL || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // POLLPRI without an urgent byte to read: stop watching that condition for this
            // call and poll briefly again.
            watch_->urgent[chosen_] = false;
            waitMs_ = 1000;
            afterFalseSignal_ = true;
            return kWaitAgain;
        }
        Log(msg::kFlowRecvReadFailed, kNames[chosen_]);
        return -1;
    }

    void ForwardUrgent(const uint8_t* bytes, int count) {
        int other = side_[1 - chosen_]->socket;
        ssize_t s;
        double wait = timeout_;
        do {
            s = send(other, bytes, size_t(count), MSG_OOB | MSG_NOSIGNAL);
        } while (s < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                              WaitWritable(other, &wait) == 0)));
    }

    FlowWatch* watch_;
    IoContext* side_[2];
    FlowPipe* pipe_;
    RelayBuffer* buffer_;
    int* direction_;
    int timeout_;
    int waitMs_;
    bool afterFalseSignal_ = false;
    int chosen_ = -1;
    bool urgent_ = false;
};

}  // namespace

void FlowPipe::Release() {
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    held = 0;
    owner = nullptr;
}

void FlowPipe::Engage(int clientSocket, int destSocket, uint32_t bufferSize) {
    engaged = true;
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        fds[0] = fds[1] = -1;
        broken = true;
        return;
    }
    int want = int(std::clamp<uint32_t>(bufferSize, 4096, 1u << 20));
    fcntl(fds[1], F_SETPIPE_SZ, want);  // may be refused: the default size serves
    int size = fcntl(fds[1], F_GETPIPE_SZ);
    capacity = size > 0 ? uint32_t(size) : 4096;
    // Non-blocking sockets, so that a splice never waits past the time budget.
    if (!FlowNonBlocking(clientSocket) || !FlowNonBlocking(destSocket)) {
        Release();
        broken = true;
    }
}

bool FlowNonBlocking(int fd) {
    int on = 1;
    return ioctl(fd, FIONBIO, &on) == 0;
}

int FlowEndOfStream(FlowWatch* watch, int side, int otherSocket) {
    watch->ended[side] = true;
    watch->readable[side] = false;
    watch->urgent[side] = false;
    if (watch->ended[1 - side]) return 0;
    if (shutdown(otherSocket, SHUT_WR) < 0) {
        Log(msg::kFlowSendWriteFailed, side == 0 ? "server" : "client");
        return -1;
    }
    return 1;
}

int FlowSetup(RelayBuffer* buffer) {
    if (buffer->data != nullptr && buffer->length < buffer->capacity) return 0;
    uint32_t grain = uint32_t(core::CurrentEvaluator().settings().bufferSize);
    if (grain == 0) grain = 4096;
    uint64_t size = uint64_t(buffer->data ? buffer->capacity : 0) + grain;
    void* block = size > 0xFFFFFFFFu ? nullptr : std::realloc(buffer->data, size);
    if (block == nullptr) {
        Log(msg::kFlowBufferAllocFailed);
        return -1;
    }
    if (buffer->data == nullptr) buffer->length = 0;
    buffer->data = static_cast<uint8_t*>(block);
    buffer->capacity = uint32_t(size);
    return 0;
}

int FlowRecv(FlowWatch* watch, IoContext* client, IoContext* dest, RelayBuffer* buffer,
             int* direction) {
    watch->readable[0] = (*direction & 2) != 0 && !Ended(watch, 0);
    watch->readable[1] = (*direction & 1) != 0 && !Ended(watch, 1);
    watch->urgent[0] = watch->readable[0];
    watch->urgent[1] = watch->readable[1];
    if (Ended(watch, 0) && Ended(watch, 1)) return 0;
    if (FlowSetup(buffer) < 0) return -1;
    return Receive(watch, client, dest, buffer, direction).Run();
}

int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction,
             FlowPipe* pipe) {
    IoContext* io;
    const char* name;
    if (direction == kDirToClient) {
        io = client;
        name = "client";
    } else if (direction == kDirToServer) {
        io = dest;
        name = "server";
    } else {
        Log(msg::kFlowSendBadDirection, direction);
        return -1;
    }
    if (buffer->length == 0) return 1;
    double budget = RelayTimeoutSeconds();
    int n;
    if (pipe && pipe->held > 0 && buffer->data == pipe->owner && buffer->length == pipe->held) {
        n = SpliceOut(pipe, io->socket, budget);
    } else {
        n = ZqIOSend(io->socket, io, buffer->data, int(buffer->length),
                     kIoAll | kIoBudget | kIoRestart, &budget);
    }
    if (n < 0) {
        Log(msg::kFlowSendWriteFailed, name);
        return -1;
    }
    if (n == 0) {
        Log(msg::kFlowSendPeerClosed, name);
        return 0;
    }
    buffer->length -= uint32_t(n);
    return n;
}

}  // namespace core
