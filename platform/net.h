// Descriptor and socket helpers: flags, bounded waits, whole writes, errno names.
//
// Every wait in the system goes through poll(2) (select cannot take descriptors above 1023).
// Functions report failure as -1 with errno set, except where noted.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>

namespace platform {

// Sets FD_CLOEXEC / O_NONBLOCK on a descriptor. 0 or -1.
int SetCloexec(int fd);
int SetNonBlocking(int fd, bool on = true);

// Waits until `fd` has one of `events` (POLLIN, POLLOUT, ...) or `timeoutMs` passes
// (negative: no limit). An interrupted wait is resumed with the time left. Returns the
// revents (> 0), 0 on time-out, or -1 with errno set.
int PollOne(int fd, short events, int timeoutMs);

// Writes all `size` bytes, resuming after EINTR and short writes. Returns `size`, or -1 with
// errno set (the number written before the failure is then unknown to the caller).
ssize_t WriteAll(int fd, const void* data, size_t size);
inline ssize_t WriteAll(int fd, const std::string& data) {
    return WriteAll(fd, data.data(), data.size());
}

// The symbolic name of an errno value ("ECONNRESET"); "E<number>" for one without a name.
std::string ErrnoName(int err);

// The system's ceiling on a listen backlog (net.core.somaxconn); 4096, the kernel's default,
// when it cannot be read.
int ListenBacklogCeiling();

// SIGPIPE ignored process-wide: a peer that goes away is an EPIPE result, not a dead server.
void IgnoreSigpipe();

}  // namespace platform
