#include "server/core/flow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/types/relay_timeout.h"

using core::Log;

namespace {

// The zero-copy state of the relay running on this thread (one relay per thread at a time).
struct ZeroCopy {
    bool on = false;
    bool engaged = false;  // a read filled the buffer: blocks now go through the pipe
    bool broken = false;   // splice refused: copy for the rest of the relay
    int pipe[2] = {-1, -1};
    uint32_t capacity = 0;           // bytes the pipe holds
    uint32_t held = 0;               // bytes of the current block in the pipe
    const uint8_t* owner = nullptr;  // the buffer whose length counts them
    int streak = -1;                 // side whose last block filled the pipe, or -1
    int run = 0;                     // blocks taken from it without a wait in between
};

// While one side keeps filling whole blocks, the next block is taken from it without polling
// first, up to this many in a row; then a poll lets the other side and urgent data in. Only
// for small blocks: with large ones the wait lets a block fill and wakes the far side less
// often, which measured faster.
constexpr int kMaxRun = 8;
constexpr uint32_t kMaxRunBlock = 64u << 10;
thread_local ZeroCopy t_zero;

void ReleasePipe() {
    for (int& fd : t_zero.pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    t_zero.held = 0;
    t_zero.owner = nullptr;
}

bool NonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

bool Plain(const IoContext* client, const IoContext* dest) {
    return client->encapsulate == nullptr && dest->encapsulate == nullptr && client->Pending() == 0;
}

// Opens the pipe (sized like the buffer, as far as the system allows) and makes both sockets
// non-blocking, so that a splice never waits past the time budget.
void Engage(IoContext* client, IoContext* dest, uint32_t bufferSize) {
    t_zero.engaged = true;
    if (pipe2(t_zero.pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        t_zero.pipe[0] = t_zero.pipe[1] = -1;
        t_zero.broken = true;
        return;
    }
    int want = int(std::clamp<uint32_t>(bufferSize, 4096, 1u << 20));
    fcntl(t_zero.pipe[1], F_SETPIPE_SZ, want);  // may be refused: the default size serves
    int size = fcntl(t_zero.pipe[1], F_GETPIPE_SZ);
    t_zero.capacity = size > 0 ? uint32_t(size) : 4096;
    if (!NonBlocking(client->socket) || !NonBlocking(dest->socket)) {
        ReleasePipe();
        t_zero.broken = true;
    }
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
int SpliceOut(int socket, double budget) {
    uint32_t left = t_zero.held;
    while (left > 0) {
        ssize_t n = splice(t_zero.pipe[0], nullptr, socket, nullptr, left,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
        ReleasePipe();  // what is left of the block is never sent
        t_zero.broken = true;
        return -1;
    }
    int moved = int(t_zero.held);
    t_zero.held = 0;
    t_zero.owner = nullptr;
    return moved;
}

// A relay quiet for this long gives back what it holds only for moving data (the buffer and
// the pipe with its two descriptors), so that idle tunnels stay small.
constexpr int kTrimAfterMs = 1000;

void TrimWhileIdle(RelayBuffer* buffer) {
    if (buffer->length == 0 && buffer->data != nullptr) {
        std::free(buffer->data);  // Flow Setup allocates it again when data comes
        *buffer = RelayBuffer{};
    }
    if (t_zero.engaged && t_zero.held == 0) {
        ReleasePipe();
        t_zero.engaged = false;  // a full read engages it again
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

}  // namespace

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

void FlowZeroCopy(bool on) {
    ReleasePipe();
    t_zero = ZeroCopy{};
    t_zero.on = on;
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
    IoContext* side[2] = {client, dest};
    const char* names[2] = {"client", "server"};
    watch->readable[0] = (*direction & 2) != 0 && !Ended(watch, 0);
    watch->readable[1] = (*direction & 1) != 0 && !Ended(watch, 1);
    watch->urgent[0] = watch->readable[0];
    watch->urgent[1] = watch->readable[1];
    if (Ended(watch, 0) && Ended(watch, 1)) return 0;
    if (FlowSetup(buffer) < 0) return -1;
    int timeout = RelayTimeoutSeconds();
    int waitMs = timeout > 2147483 ? 2147483647 : timeout * 1000;
    bool afterFalseSignal = false;
    for (;;) {
        if (!watch->readable[0] && !watch->readable[1]) {
            Log(msg::kFlowRecvNoDescriptor);
            return -1;
        }
        int chosen = -1;
        bool urgent = false;
        if (t_zero.streak >= 0 && t_zero.run < kMaxRun && !afterFalseSignal && t_zero.on &&
            watch->zeroCopy && watch->readable[t_zero.streak] && t_zero.engaged && !t_zero.broken &&
            buffer->length == 0 && t_zero.held == 0 && buffer->data && Plain(client, dest)) {
            int i = t_zero.streak;
            size_t want = std::min<uint32_t>(buffer->capacity, t_zero.capacity);
            if (want > kMaxRunBlock) want = 0;
            ssize_t n = 0;
            while (want > 0 &&
                   (n = splice(side[i]->socket, nullptr, t_zero.pipe[1], nullptr, want,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK)) < 0 &&
                   errno == EINTR) {
            }
            t_zero.streak = want > 0 && n == ssize_t(want) ? i : -1;
            if (n > 0) {
                ++t_zero.run;
                *direction = i == 0 ? kDirToServer : kDirToClient;
                t_zero.held = uint32_t(n);
                t_zero.owner = buffer->data;
                buffer->length = uint32_t(n);
                return int(n);
            }
            // Nothing there, the urgent mark, an end or an error: the wait below decides,
            // urgent data first, exactly as without the shortcut.
        }
        t_zero.run = 0;
        if (client->Pending() > 0) {
            chosen = 0;
        } else {
            pollfd fds[2];
            int index[2];
            int n = 0;
            for (int i = 0; i < 2; ++i) {
                short events = POLLIN;
                if (watch->urgent[i]) events |= POLLPRI;
                if (Ended(watch, i)) {
                    events = 0;
                } else if (!watch->readable[i]) {
                    continue;
                }
                fds[n] = pollfd{side[i]->socket, events, 0};
                index[n++] = i;
            }
            int r;
            if (watch->zeroCopy && !afterFalseSignal && waitMs > kTrimAfterMs) {
                r = poll(fds, nfds_t(n), kTrimAfterMs);
                if (r == 0) {
                    TrimWhileIdle(buffer);
                    r = poll(fds, nfds_t(n), waitMs - kTrimAfterMs);
                }
            } else {
                r = poll(fds, nfds_t(n), waitMs);
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                Log(msg::kFlowRecvSelectFailed);
                return -1;
            }
            if (r == 0) {
                if (afterFalseSignal) return 1;
                Log(msg::kFlowRecvInactivityTimeout);
                errno = ETIMEDOUT;
                return -1;
            }
            for (int k = 0; k < n; ++k) {
                if (!Ended(watch, index[k])) continue;
                if (int error = ResetOfEndedSide(fds[k])) {
                    errno = error;
                    Log(msg::kFlowRecvReadFailed, names[index[k]]);
                    return -1;
                }
                fds[k].revents = 0;
            }
            // First match wins: urgent before ordinary data, the client before the other side.
            for (int k = 0; k < n && chosen < 0; ++k)
                if (fds[k].revents & POLLPRI) chosen = index[k], urgent = true;
            for (int k = 0; k < n && chosen < 0; ++k)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) chosen = index[k];
            if (chosen < 0) {
                Log(msg::kFlowRecvBadDescriptorSet);
                return -1;
            }
        }
        *direction = chosen == 0 ? kDirToServer : kDirToClient;
        IoContext* io = side[chosen];
        double budget = timeout;
        if (buffer->data == nullptr && FlowSetup(buffer) < 0) return -1;
        int room = int(buffer->capacity - buffer->length);
        bool zeroCopy = t_zero.on && watch->zeroCopy && !t_zero.broken && Plain(client, dest);
        if (!urgent && zeroCopy && t_zero.engaged && buffer->length == 0 && t_zero.held == 0) {
            size_t want = std::min<uint32_t>(uint32_t(room), t_zero.capacity);
            ssize_t n;
            do {
                n = splice(io->socket, nullptr, t_zero.pipe[1], nullptr, want,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            } while (n < 0 && errno == EINTR);
            t_zero.streak = n == ssize_t(want) ? chosen : -1;
            if (n > 0) {
                t_zero.held = uint32_t(n);
                t_zero.owner = buffer->data;
                buffer->length += uint32_t(n);
                return int(n);
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                if (errno != EINVAL && errno != ENOSYS) {
                    Log(msg::kIoFailed, "ZqIORecv");
                    Log(msg::kFlowRecvReadFailed, names[chosen]);
                    return -1;
                }
                t_zero.broken = true;
            }
            // 0 (end of stream, or the urgent mark ahead) and EAGAIN: the copying read below
            // decides, exactly as without the pipe.
        }
        int got;
        if (urgent) {
            got = ZqIORecv(io->socket, io, buffer->data + buffer->length, room, MSG_OOB,
                           kIoOutOfBand | kIoBudget | kIoRestart, &budget);
        } else {
            got =
                ZqIORecv(io->socket, io, buffer->data + buffer->length, room, 0,
                         kIoBudget | kIoRestart | (watch->halfClose ? kIoEndOfStream : 0), &budget);
        }
        if (got > 0 && urgent) {
            int other = side[1 - chosen]->socket;
            ssize_t s;
            double wait = timeout;
            do {
                s = send(other, buffer->data + buffer->length, size_t(got), MSG_OOB | MSG_NOSIGNAL);
            } while (s < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                                  WaitWritable(other, &wait) == 0)));
            return 1;
        }
        if (got > 0) {
            buffer->length += uint32_t(got);
            if (zeroCopy && !t_zero.engaged && got == room) Engage(client, dest, buffer->capacity);
            return got;
        }
        if (got == 0 && !urgent && watch->halfClose) {
            int going = FlowEndOfStream(watch, chosen, side[1 - chosen]->socket);
            if (going != 1) return going;
            continue;  // the other direction goes on
        }
        if (got == 0) return 0;
        if (urgent && (errno == EINVAL || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // POLLPRI without an urgent byte to read: stop watching that condition for this
            // call and poll briefly again.
            watch->urgent[chosen] = false;
            waitMs = 1000;
            afterFalseSignal = true;
            continue;
        }
        Log(msg::kFlowRecvReadFailed, names[chosen]);
        return -1;
    }
}

int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction) {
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
    if (t_zero.held > 0 && buffer->data == t_zero.owner && buffer->length == t_zero.held) {
        n = SpliceOut(io->socket, budget);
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
