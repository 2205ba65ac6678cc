// Buffered socket IO: every byte the server exchanges with a SOCKS peer passes through here.
// ZqIORecv and ZqIOSend add a time budget, read-all/write-all and retry-on-interrupt to recv
// and send; the ZqBuf routines apply an authentication method's encapsulation hooks.
//
// Waiting: sockets are read and written with MSG_DONTWAIT and waited on with poll(2) only when
// they would block. A time budget (option kIoBudget) is spent by the clock: every wait lowers
// *budget by the time it actually took, and the call fails with ETIMEDOUT once it is spent.
// Without a budget each wait is bounded by 10 seconds and its expiry fails with EAGAIN.
//
// Failures return -1 (or send's negative value) with errno set: ETIMEDOUT for a spent budget,
// EBADF for an encapsulation failure. A peer that closes is a failure of ZqIORecv (-1 with
// errno ECONNRESET), or a 0 with option kIoEndOfStream.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "server/core/types/io_context.h"

namespace core {

// Initial state: socket -1, no buffers, no hooks, module context 0.
void IoPrepare(IoContext* io);
// Calls the release hook (if any) with the module context, closes the socket (if any), frees
// both buffers and returns the context to its initial state.
void IoRelease(IoContext* io);

// Receives up to `size` bytes (exactly `size` with kIoAll). `io` may be null. Returns bytes
// received; -1 on failure, on time-out and when the peer closed. With kIoAll, bytes received
// before a failure are pushed back into `io` so that nothing is lost. MSG_PEEK is meant for
// reads without kIoAll (it returns what is there, waiting only while nothing is).
int ZqIORecv(int socket, IoContext* io, void* buffer, int size, int flags, int options,
             double* budget);
// Sends up to `length` bytes (all of them with kIoAll). Returns bytes sent, or negative.
int ZqIOSend(int socket, IoContext* io, const void* data, int length, int options, double* budget);

// One read step: from the decoded bytes held, else (with an encapsulation hook) one whole
// packet decoded, else straight from the socket.
int ZqBufRead(int socket, IoContext* io, void* buffer, int size, int flags);
// Hands out decoded bytes held in `io`; with MSG_PEEK they stay. Returns bytes, 0 when none.
int ZqBufFill(IoContext* io, void* buffer, int size, int flags);
// Gathers one whole packet into the raw buffer: 1 complete, 0 peer closed, -1 failure (errno
// EAGAIN when the socket had no more yet; the bytes so far are kept for the next call).
// limit 0 means no limit.
int ZqBufGet(int socket, IoContext* io, int limit, int flags = 0);
// Pushes bytes back in front of the decoded bytes held. 0 or -1.
int ZqBufUnread(IoContext* io, const void* data, int length);
// Writes through the encapsulation hook when there is one (returns `length` once the whole
// encoded packet is sent, -1 on failure), else send(2)'s result.
int ZqBufWrite(int socket, IoContext* io, const void* data, int length, int flags);

}  // namespace core
