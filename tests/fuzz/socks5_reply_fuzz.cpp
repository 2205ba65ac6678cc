// Replies from an upstream server, through the socket routine that reads them: the first
// input byte picks version 4 or 5 (bit 0) and the IPv6 setting (bit 1), the rest is what the
// server sends before closing.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/socks_wire.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzSocks5Reply(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return 0;
    int version = (data[0] & 1) ? 4 : 5;
    // The second bit turns the IPv6 setting on: address type 4 is then a reply's address.
    static bool installed = (core::SetEvaluator(core::PermitAllEvaluator()), true);
    (void)installed;
    core::CoreSettings settings;
    settings.ipv6 = (data[0] & 2) != 0;
    core::SetPermitAllSettings(settings);
    if (send(fds[1], data + 1, size - 1, MSG_NOSIGNAL) != ssize_t(size - 1)) abort();
    shutdown(fds[1], SHUT_WR);
    core::IoContext io;
    core::IoPrepare(&io);
    io.socket = fds[0];
    core::NetAddress a{};
    uint8_t code = 0, flags = 0;
    errno = 0;
    int r = core::lsReadResponse(fds[0], &io, &a, version, &code, &flags);
    if (r == 0 && !(version == 5 ? code == 0 : (code == 0 || code == 90))) abort();
    if (a.IsInet6() && (version != 5 || !settings.ipv6)) abort();
    if (r < 0 && errno == 0) abort();
    core::IoRelease(&io);
    close(fds[1]);
    return 0;
}

#ifdef SENTRYD_FUZZER_MAIN
SENTRYD_FUZZ_ENTRY(FuzzSocks5Reply)
#endif
