/*
 * Moves bytes between a socket and its caller, passing them through an optional packet encoding
 * held in IoContext. ZqIORecv and ZqIOSend loop over single steps, ZqBufRead and ZqBufWrite, and
 * wait in poll when a step would block. On receive, ZqBufGet collects one packet in the raw
 * buffer, the hook decodes it into a new block, and ZqBufFill hands that out piece by piece. The
 * decoded block also holds bytes pushed back by ZqBufUnread, so ZqIORecv drains it before touching
 * the socket. A context must go through IoPrepare before first use.
 */
#include "server/core/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "resources/messages.h"
#include "server/core/log.h"

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

// Applies to each wait, not to a whole call: a read-all that gets some bytes every 9 seconds never
// runs out of time.
constexpr int kDefaultWaitMs = 10000;

// Result of waiting for a socket.
enum class Wait { kReady, kTimedOut, kInterrupted, kFailed };

// Waits for `events` on `socket` for at most the budget (or 10 s without one), lowering the
// budget by the time spent.
Wait WaitFor(int socket, short events, double* budget) {
    int ms = kDefaultWaitMs;
    if (budget) {
        // A spent budget fails without polling, so a caller that retries with the same variable
        // cannot gain extra time.
        if (*budget <= 0) return Wait::kTimedOut;
        double wanted = *budget * 1000.0;
        // Rounds up to whole milliseconds, since rounding down would turn a tiny remainder into a
        // poll that returns at once: 0.0025 s gives 3 ms. The upper bound keeps the value within
        // poll's int.
        ms = wanted >= 2147483647.0 ? 2147483647 : std::max(1, int(wanted + 0.999));
    }
    pollfd p{socket, events, 0};
    Clock::time_point start = Clock::now();
    int r = poll(&p, 1, ms);
    if (budget) {
        std::chrono::duration<double> spent = Clock::now() - start;
        *budget -= spent.count();
        // Clears any remainder left by rounding or clock differences, so the next wait on this
        // budget ends at once.
        if (r == 0) *budget = 0;
    }
    // Error and hang-up events count as ready too; the recv or send that follows reports the
    // actual cause.
    if (r > 0) return Wait::kReady;
    if (r == 0) return Wait::kTimedOut;
    return errno == EINTR ? Wait::kInterrupted : Wait::kFailed;
}

bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// Sends a whole block, waiting without a time limit while the socket is not writable.
int SendWhole(int socket, const uint8_t* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        ssize_t r = send(socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && WouldBlock(errno)) {
            pollfd p{socket, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

void FreeDecoded(IoContext* io) {
    std::free(io->decoded);
    io->decoded = nullptr;
    io->decodedLength = 0;
    io->decodedPosition = 0;
}

}  // namespace

namespace {
uint32_t g_logHandle = 0;
}
uint32_t LogHandle() {
    return g_logHandle;
}
void SetLogHandle(uint32_t handle) {
    g_logHandle = handle;
}

// Overwrites without freeing, so a context in use must go through IoRelease instead. The socket is
// set apart because 0 is a valid descriptor.
void IoPrepare(IoContext* io) {
    std::memset(io, 0, sizeof *io);
    io->socket = -1;
}

void IoRelease(IoContext* io) {
    // The hook runs first, while its module context is intact and the socket still open. The final
    // IoPrepare clears everything, so a second release finds nothing to do.
    if (io->release) io->release(io->moduleContext);
    if (io->socket >= 0) close(io->socket);
    std::free(io->raw);
    std::free(io->decoded);
    IoPrepare(io);
}

int ZqBufFill(IoContext* io, void* buffer, int size, int flags) {
    if (io == nullptr || io->decoded == nullptr || size <= 0) return 0;
    uint32_t available = io->decodedLength - io->decodedPosition;
    if (available == 0) return 0;
    uint32_t n = std::min<uint32_t>(uint32_t(size), available);
    std::memcpy(buffer, io->decoded + io->decodedPosition, n);
    if (flags & MSG_PEEK) return int(n);
    io->decodedPosition += n;
    // The block is freed as soon as its last byte is taken; until then only the position moves.
    if (io->decodedPosition >= io->decodedLength) {
        FreeDecoded(io);
    } else {
        Log(msg::kBufLeftover, int(io->decodedLength - io->decodedPosition));
    }
    return int(n);
}

int ZqBufGet(int socket, IoContext* io, int limit, int flags) {
    for (;;) {
        // The hook looks at the bytes so far and answers how many more it needs, 0 for a complete
        // packet or negative for a bad one. Asking for just that many keeps the start of the next
        // packet in the socket.
        IoDescriptor sofar{io->raw, io->rawLength, io->rawLength};
        int need = io->packetSize(&sofar, 2, io->moduleContext);
        if (need == 0) return 1;
        if (need < 0 || (limit > 0 && need > limit)) {
            errno = EBADF;
            return -1;
        }
        uint64_t wanted = uint64_t(io->rawLength) + uint64_t(need);
        if (wanted > io->rawCapacity) {
            // The length fields are 32 bits wide, so a larger total is refused. On failure io->raw
            // still points to the old block, which realloc leaves in place.
            void* grown = wanted > 0xFFFFFFFFu ? nullptr : std::realloc(io->raw, wanted);
            if (grown == nullptr) {
                Log(msg::kIoNoMemory, "ZqBufGet");
                errno = EBADF;
                return -1;
            }
            io->raw = static_cast<uint8_t*>(grown);
            io->rawCapacity = uint32_t(wanted);
        }
        ssize_t r;
        do {
            r = recv(socket, io->raw + io->rawLength, size_t(need), flags);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return int(r);
        // Progress is kept in rawLength, so after EAGAIN a later call resumes in the middle of the
        // packet.
        io->rawLength += uint32_t(r);
        if (limit > 0) limit -= int(r);
    }
}

int ZqBufRead(int socket, IoContext* io, void* buffer, int size, int flags) {
    // Without a hook, pushed-back bytes are not looked at here; ZqIORecv hands them out
    // beforehand.
    if (io == nullptr || io->encapsulate == nullptr || size <= 0)
        return int(recv(socket, buffer, size > 0 ? size_t(size) : 0, flags));
    while (io->Pending() == 0) {
        // Only MSG_DONTWAIT is passed on. With MSG_PEEK the raw buffer would gather the same bytes
        // twice; peeking is applied to the decoded bytes instead.
        int got = ZqBufGet(socket, io, 0, flags & MSG_DONTWAIT);
        if (got <= 0) return got;
        IoDescriptor in{io->raw, io->rawLength, io->rawLength};
        IoDescriptor out{nullptr, 0, 0};
        int r = io->encapsulate(&in, &out, kIoDecode, io->moduleContext);
        io->rawLength = 0;  // the packet is consumed whatever the outcome
        if (r < 0) {
            std::free(out.data);
            Log(msg::kBufDecodeFailed);
            errno = EBADF;
            return -1;
        }
        FreeDecoded(io);
        if (out.length == 0) {  // an empty packet: wait for the next one
            std::free(out.data);
            continue;
        }
        // The context takes over the hook's block and later releases it with free, so the hook
        // must allocate it with malloc.
        io->decoded = out.data;
        io->decodedLength = out.length;
        io->decodedPosition = 0;
    }
    // The raw block is kept for the next packet rather than freed and allocated again.
    return ZqBufFill(io, buffer, size, flags);
}

int ZqBufUnread(IoContext* io, const void* data, int length) {
    if (io == nullptr) {
        Log(msg::kBufUnreadNoInfo);
        return -1;
    }
    if (length <= 0) return 0;
    // Bytes already handed out leave room in front, which is reused: at position 10, pushing back
    // 4 bytes moves it to 6 and writes them there.
    if (io->decoded && io->decodedPosition >= uint32_t(length)) {
        io->decodedPosition -= uint32_t(length);
        std::memcpy(io->decoded + io->decodedPosition, data, size_t(length));
        return 0;
    }
    // Otherwise a new block takes the pushed-back bytes followed by those still unread, 4 and 3
    // making 7, so the stream order is kept.
    uint32_t rest = io->Pending();
    uint8_t* block = static_cast<uint8_t*>(std::malloc(size_t(length) + rest));
    if (block == nullptr) {
        Log(msg::kIoNoMemory.As(core::kSystem, core::kError), "ZqBufUnread");
        return -1;
    }
    std::memcpy(block, data, size_t(length));
    if (rest) std::memcpy(block + length, io->decoded + io->decodedPosition, rest);
    std::free(io->decoded);
    io->decoded = block;
    io->decodedPosition = 0;
    io->decodedLength = uint32_t(length) + rest;
    return 0;
}

int ZqBufWrite(int socket, IoContext* io, const void* data, int length, int flags) {
    if (io == nullptr || io->encapsulate == nullptr || length <= 0)
        return int(send(socket, data, length > 0 ? size_t(length) : 0, flags | MSG_NOSIGNAL));
    IoDescriptor in{static_cast<uint8_t*>(const_cast<void*>(data)), uint32_t(length),
                    uint32_t(length)};
    IoDescriptor out{nullptr, 0, 0};
    int r = io->encapsulate(&in, &out, kIoEncode, io->moduleContext);
    if (r < 0) {
        std::free(out.data);
        Log(msg::kBufEncodeFailed);
        errno = EBADF;
        return -1;
    }
    // The encoded packet goes out whole or the call fails, because the caller never sees it and
    // could not resume partway through.
    int sent = SendWhole(socket, out.data, out.length);
    std::free(out.data);
    if (sent < 0) {
        Log(msg::kIoNetworkFailure.As(core::kMisc, core::kDebug), "ZqBufWrite");
        return -1;
    }
    // Counts the caller's bytes, not the encoded size, so that ZqIOSend can advance through its
    // own data.
    return length;
}

int ZqIORecv(int socket, IoContext* io, void* buffer, int size, int flags, int options,
             double* budget) {
    if ((options & kIoBudget) && budget == nullptr) {
        errno = ETIMEDOUT;
        return -1;
    }
    // Urgent data bypasses the held bytes, the decoding hook and the budget.
    if ((flags & MSG_OOB) || (options & kIoOutOfBand))
        return int(recv(socket, buffer, size_t(std::max(size, 0)), flags | MSG_OOB));
    if (size <= 0) return 0;
    double* spend = (options & kIoBudget) ? budget : nullptr;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int got = 0;
    if (io && io->Pending()) {
        int r = ZqBufFill(io, out, size, flags);
        if (r > 0 && !(options & kIoAll)) return r;
        // Peeked bytes stay in the context, so they are not counted as received; the loop below
        // would otherwise append the same bytes again.
        if (r > 0 && !(flags & MSG_PEEK)) got = r;
    }
    while (got < size) {
        // The read itself never blocks, which leaves all waiting to WaitFor, where the time is
        // counted.
        int r = ZqBufRead(socket, io, out + got, size - got, flags | MSG_DONTWAIT);
        if (r > 0) {
            if (!(options & kIoAll) || (flags & MSG_PEEK)) return got + r;
            got += r;
            continue;
        }
        if (r == 0) {
            Log(msg::kIoPeerClosed, "ZqIORecv");
            // A partial read goes back into the context: if 4 of 10 bytes came before the close,
            // the next call gets those 4 first. This holds for kIoEndOfStream too, whose 0 does
            // not mean that nothing arrived.
            if (got > 0 && io) ZqBufUnread(io, out, got);
            if (options & kIoEndOfStream) return 0;
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR && (options & kIoRestart)) continue;
        if (WouldBlock(errno)) {
            Wait w = WaitFor(socket, POLLIN, spend);
            // Ready may mean only part of a packet has arrived, so the loop can come back here
            // several times, each time with what is left of the budget.
            if (w == Wait::kReady) continue;
            if (w == Wait::kInterrupted && (options & kIoRestart)) continue;
            if (w == Wait::kTimedOut) {
                if (spend) {
                    errno = ETIMEDOUT;
                    Log(msg::kIoTimedOut, "ZqIORecv");
                } else {
                    errno = EAGAIN;
                }
            } else if (w == Wait::kInterrupted) {
                errno = EINTR;
            }
        }
        Log(msg::kIoFailed, "ZqIORecv");
        if (got > 0 && io) ZqBufUnread(io, out, got);
        return -1;
    }
    return size;
}

int ZqIOSend(int socket, IoContext* io, const void* data, int length, int options, double* budget) {
    if ((options & kIoBudget) && budget == nullptr) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (length <= 0) return 0;
    double* spend = (options & kIoBudget) ? budget : nullptr;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int sent = 0;
    while (sent < length) {
        // With an encoding hook the whole remainder becomes one packet, so success completes the
        // send in a single round; a plain send may take only part.
        int r = ZqBufWrite(socket, io, in + sent, length - sent, MSG_DONTWAIT);
        if (r > 0) {
            if (!(options & kIoAll)) return r;
            sent += r;
            continue;
        }
        if (r == 0) return sent;
        if (errno == EINTR && (options & kIoRestart)) continue;
        if (WouldBlock(errno)) {
            Wait w = WaitFor(socket, POLLOUT, spend);
            if (w == Wait::kReady) continue;
            if (w == Wait::kInterrupted && (options & kIoRestart)) continue;
            if (w == Wait::kTimedOut) {
                if (spend) {
                    errno = ETIMEDOUT;
                    Log(msg::kIoTimedOut, "ZqIOSend");
                } else {
                    errno = EAGAIN;
                }
            } else if (w == Wait::kInterrupted) {
                errno = EINTR;
            }
        }
        Log(msg::kIoFailed.As(core::kMisc, core::kWarning), "ZqIOSend");
        return r;
    }
    return length;
}

}  // namespace core
