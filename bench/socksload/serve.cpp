// The destination: every worker thread has its own TCP listener and UDP socket on the same
// port (SO_REUSEPORT spreads connections and associations), and its own epoll set.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/socksload/socksload.h"

namespace socksload {
namespace {

// Runs the destination server: each thread drives one Worker, which accepts loopback connections,
// serves their requests and echoes datagrams. A connection becomes a Conn, which Advance moves
// from header through reading and writing to an optional acknowledgement, then back to the next
// header. A Conn stays with the Worker that accepted it, so it needs no lock; this flag is the
// state the threads share, and setting it ends every Run loop. Serve opens all Workers before it
// starts any thread.
std::atomic<bool> gStop{false};

// Does nothing but set the flag, since little else is allowed in a signal handler. The workers
// notice it on their next turn of the loop.
void OnSignal(int) {
    gStop.store(true);
}

// State of one connection, owned by its epoll registration from Accept until Drop. An op of 0
// means that the next bytes are a header.
struct Conn {
    int fd = -1;
    uint8_t header[9];
    int headerLength = 0;
    char op = 0;
    uint64_t readLeft = 0;   // bytes still to read for the op
    uint64_t writeLeft = 0;  // pattern bytes still to write
    bool ackAfter = false;   // 'K' once reading (and writing) is done
    std::string pending;     // echo or ack bytes not yet written
    size_t pendingSent = 0;
};

// The addresses of listen_ and udp_ serve as epoll tags, so a Worker must not move once Open has
// run. After that a single thread uses it.
class Worker {
  public:
    Worker(int port, size_t chunk) : port_(port), chunk_(chunk), out_(chunk, 'x'), in_(chunk) {}

    bool Open() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_ < 0 || udp_ < 0) return false;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Must be set on every socket before bind, or the second worker's bind to the same port
        // would fail.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        setsockopt(udp_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        int big = 4 << 20;
        setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
            listen(listen_, 4096) < 0 || bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
            return false;
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &listen_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &e);
        e.data.ptr = &udp_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, udp_, &e);
        return true;
    }

    void Run() {
        epoll_event events[256];
        while (!gStop.load(std::memory_order_relaxed)) {
            // The 200 ms limit lets an idle worker see gStop. An interrupted wait returns -1,
            // which skips the loop below.
            int n = epoll_wait(epoll_, events, 256, 200);
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == &listen_) {
                    Accept();
                } else if (p == &udp_) {
                    Echo();
                } else {
                    Conn* c = static_cast<Conn*>(p);
                    // Freeing c here is possible because one epoll_wait reports a descriptor at
                    // most once, so no later event in this batch points to it.
                    if (!Advance(c)) Drop(c);
                }
            }
        }
    }

  private:
    void Accept() {
        for (;;) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            Conn* c = new Conn;
            c->fd = fd;
            epoll_event e{};
            // Edge-triggered for both directions, so the registration never has to change; in
            // return Advance must go on until the socket would block.
            e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            e.data.ptr = c;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
            if (!Advance(c)) Drop(c);
        }
    }

    void Echo() {
        // At most 64 datagrams a turn, so a flood cannot starve the TCP connections. The socket is
        // level-triggered, so epoll reports the rest again.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t r =
                recvfrom(udp_, in_.data(), in_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0) return;
            sendto(udp_, in_.data(), size_t(r), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    static void Drop(Conn* c) {
        close(c->fd);
        delete c;
    }

    // Makes all the progress the socket allows (edge-triggered). False when the connection
    // is finished or broken.
    bool Advance(Conn* c) {
        // Each pass tries one write and one read, then checks for completion. Returning true while
        // the socket could still move data might leave the connection stuck, as no new edge need
        // follow.
        for (;;) {
            bool progress = false;
            if (c->op == 0) {
                // Asks only for the missing header bytes, so payload behind the header stays in
                // the socket for the op.
                ssize_t r =
                    recv(c->fd, c->header + c->headerLength, 9 - size_t(c->headerLength), 0);
                if (r == 0) return false;
                if (r < 0) return errno == EAGAIN || errno == EINTR;
                c->headerLength += int(r);
                if (c->headerLength < 9) continue;
                uint64_t n = 0;
                // Big-endian: the last three bytes 8, 0, 0 build up as 8, 2048, 524288.
                for (int i = 1; i < 9; ++i) n = n << 8 | c->header[i];
                c->op = char(c->header[0]);
                c->headerLength = 0;
                c->readLeft = c->op == 'D' ? 0 : n;
                c->writeLeft = (c->op == 'D' || c->op == 'B') ? n : 0;
                c->ackAfter = c->op == 'U' || c->op == 'B';
                if (c->op != 'U' && c->op != 'D' && c->op != 'B' && c->op != 'E' && c->op != 'C')
                    return false;
                progress = true;
            }
            bool echo = c->op == 'E' || c->op == 'C';
            // Writing: pending bytes first, then pattern bytes.
            if (c->pendingSent < c->pending.size()) {
                ssize_t r = send(c->fd, c->pending.data() + c->pendingSent,
                                 c->pending.size() - c->pendingSent, MSG_NOSIGNAL);
                if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
                if (r > 0) {
                    c->pendingSent += size_t(r);
                    progress = true;
                    if (c->pendingSent == c->pending.size()) {
                        c->pending.clear();
                        c->pendingSent = 0;
                    }
                }
            } else if (c->writeLeft > 0) {
                size_t want = c->writeLeft < chunk_ ? size_t(c->writeLeft) : chunk_;
                ssize_t r = send(c->fd, out_.data(), want, MSG_NOSIGNAL);
                // A full send buffer is no error: the pass goes on to read, so that 'B' keeps
                // draining its input while its output is blocked.
                if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
                if (r > 0) {
                    c->writeLeft -= uint64_t(r);
                    progress = true;
                }
            }
            // Reading: an echo reads only while nothing is waiting to go back.
            if (c->readLeft > 0 && (!echo || c->pending.empty())) {
                size_t want = c->readLeft < chunk_ ? size_t(c->readLeft) : chunk_;
                ssize_t r = recv(c->fd, in_.data(), want, 0);
                if (r == 0) return false;
                if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
                if (r > 0) {
                    c->readLeft -= uint64_t(r);
                    if (echo) c->pending.assign(in_.data(), size_t(r));
                    progress = true;
                }
            }
            if (c->readLeft == 0 && c->writeLeft == 0 && c->pending.empty()) {
                // 'U' and 'B' come through here twice: first to queue the 'K', then, once it is
                // sent and ackAfter is false, to reset op for the next header. A count of 0 gets
                // its 'K' at once.
                if (c->ackAfter) {
                    c->ackAfter = false;
                    c->pending.assign(1, 'K');
                    continue;
                }
                if (c->op == 'C') return false;  // the far side ends the session
                c->op = 0;
                continue;
            }
            if (!progress) return true;
        }
    }

    int port_;
    size_t chunk_;
    std::string out_;
    std::vector<char> in_;
    int listen_ = -1, udp_ = -1, epoll_ = -1;
};

}  // namespace

int Serve(const Options& options) {
    int port = int(options.Int("port", 0));
    int threads = int(options.Int("threads", 4));
    size_t chunk = size_t(options.Int("chunk", 256 << 10));
    if (port <= 0 || threads <= 0) {
        std::fprintf(stderr, "socksload serve: --port is required\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // Pointers keep each Worker at a fixed address while the vector grows.
    std::vector<Worker*> workers;
    for (int i = 0; i < threads; ++i) {
        workers.push_back(new Worker(port, chunk));
        if (!workers.back()->Open()) {
            std::fprintf(stderr, "socksload serve: cannot listen on 127.0.0.1:%d: %s\n", port,
                         std::strerror(errno));
            return 1;
        }
    }
    // Printed only after every worker is listening, and flushed so that a parent reading a pipe
    // sees it at once.
    std::printf("ready %d\n", port);
    std::fflush(stdout);
    std::vector<std::thread> running;
    for (Worker* w : workers) running.emplace_back([w] { w->Run(); });
    for (auto& t : running) t.join();
    return 0;
}

}  // namespace socksload
