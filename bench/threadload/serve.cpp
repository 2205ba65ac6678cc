// The target: one listening socket, a fixed pool of threads blocking in accept on it. A
// signal (SIGTERM, SIGINT) shuts the listening socket down, which wakes every accept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/threadload/threadload.h"

namespace threadload {
namespace {

constexpr size_t kMaxRequest = 16384;  // a request longer than this is dropped unanswered
constexpr int kPeerTimeoutSeconds = 10;

// Reads until the blank line that ends the request head. False on a close, an error, a
// time-out or a head that does not fit.
bool ReadRequest(int fd) {
    char head[kMaxRequest];
    size_t have = 0;
    while (have < sizeof head) {
        ssize_t n = recv(fd, head + have, sizeof head - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // The terminator may straddle two reads: look from three bytes before the new ones.
        size_t from = have >= 3 ? have - 3 : 0;
        have += size_t(n);
        for (size_t i = from; i + 4 <= have; ++i)
            if (std::memcmp(head + i, "\r\n\r\n", 4) == 0) return true;
    }
    return false;
}

void Answer(int listener, const std::string& response) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            return;  // EINVAL once the listening socket is shut down
        }
        timeval limit{kPeerTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (ReadRequest(fd)) SendAll(fd, response.data(), response.size());
        close(fd);
    }
}

}  // namespace

int Serve(const Args& args) {
    long port = args.Number("port", 0);
    long threads = args.Number("threads", 16);
    long body = args.Number("body", 1024);
    if (port < 1 || port > 65535 || threads < 1 || threads > 4096 || body < 0) {
        std::fputs("threadload serve: --port 1-65535, --threads 1-4096, --body >= 0\n", stderr);
        return 2;
    }
    std::string response =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(body) + "\r\n\r\n" + std::string(size_t(body), 'b');

    // Only the main thread takes the stop signals; the pool inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A deep queue: the target must not drop the SYNs of a burst (the kernel caps it at
    // somaxconn).
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(listener, 65535) != 0) {
        std::fprintf(stderr, "threadload serve: port %ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::vector<std::thread> pool;
    for (long i = 0; i < threads; ++i) pool.emplace_back(Answer, listener, std::cref(response));
    int caught = 0;
    sigwait(&stops, &caught);
    shutdown(listener, SHUT_RDWR);
    for (std::thread& t : pool) t.join();
    close(listener);
    return 0;
}

}  // namespace threadload
