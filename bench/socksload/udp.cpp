// UDP through SOCKS 5 associations: every association keeps a window of datagrams in flight
// to the destination's echo and sends one more for each echo that comes back.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/socksload/socksload.h"

namespace socksload {
namespace {

// Measures UDP echo throughput, through a SOCKS 5 proxy or straight to the destination. Udp opens
// the associations one after another, builds the one datagram they all send, then shares them out
// among threads that each run an epoll loop until the deadline. During the run an Association is
// touched by its own thread alone, so its counters need no lock; they are summed after the joins.
// The number of echoes decides the exit status.
struct Association {
    int control = -1;  // TCP connection that keeps the association alive
    int udp = -1;
    sockaddr_in relay{};
    Clock::time_point lastEcho;
    long echoes = 0;
    long lost = 0;
};

// A stream may deliver a reply in pieces, so this loops until n bytes are in. End of stream, an
// error or a time-out gives false.
bool ReadExactly(int fd, void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Opens one association through the proxy (blocking, bounded by receive time-outs).
bool Associate(const sockaddr_in& proxy, const std::string& user, const std::string& password,
               Association* a) {
    a->udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    // Port 0 lets the kernel choose; getsockname then fetches the port, which the associate
    // request has to name.
    if (bind(a->udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        getsockname(a->udp, reinterpret_cast<sockaddr*>(&local), &len) < 0)
        return false;
    int big = 4 << 20;
    setsockopt(a->udp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    a->control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(a->control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(a->control, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) < 0)
        return false;
    // Just one method is offered, 0 for none or 2 for username and password, so the proxy must
    // answer with that same number.
    uint8_t method = user.empty() ? 0 : 2;
    uint8_t greeting[3] = {5, 1, method};
    uint8_t answer[10];
    if (send(a->control, greeting, 3, MSG_NOSIGNAL) != 3 || !ReadExactly(a->control, answer, 2) ||
        answer[1] != method)
        return false;
    if (method == 2) {
        // Version 1, then each string behind a one-byte length, so neither may exceed 255 bytes.
        // "bob" and "pw" make 1 + 1 + 3 + 1 + 2 = 8 bytes.
        std::string m =
            std::string(1, '\1') + char(user.size()) + user + char(password.size()) + password;
        if (send(a->control, m.data(), m.size(), MSG_NOSIGNAL) != ssize_t(m.size()) ||
            !ReadExactly(a->control, answer, 2) || answer[1] != 0)
            return false;
    }
    // Version 5, command 3 (UDP ASSOCIATE), a reserved zero and address type 1 (IPv4). The address
    // and port are already in network order, so their bytes are copied as they are.
    uint8_t request[10] = {5, 3, 0, 1};
    std::memcpy(request + 4, &local.sin_addr, 4);
    std::memcpy(request + 8, &local.sin_port, 2);
    if (send(a->control, request, 10, MSG_NOSIGNAL) != 10 || !ReadExactly(a->control, answer, 10) ||
        answer[1] != 0 || answer[3] != 1)
        return false;
    a->relay.sin_family = AF_INET;
    std::memcpy(&a->relay.sin_addr, answer + 4, 4);
    std::memcpy(&a->relay.sin_port, answer + 8, 2);
    // An all-zero address names no host to send to; the proxy's own address takes its place, with
    // the port from the reply.
    if (a->relay.sin_addr.s_addr == 0) a->relay.sin_addr = proxy.sin_addr;
    return true;
}

}  // namespace

int Udp(const Options& o) {
    sockaddr_in dest{}, proxy{};
    if (!ParseAddress(o.Get("dest"), &dest)) {
        std::fprintf(stderr, "socksload udp: --dest host:port is required\n");
        return 2;
    }
    bool direct = !o.Has("proxy");
    if (!direct && !ParseAddress(o.Get("proxy"), &proxy)) return 2;
    int count = int(o.Int("assocs", 1));
    // Capped at the number of associations, so that no thread is left without one: 2 associations
    // with --threads 8 run on 2 threads.
    int threads = std::min<int>(int(o.Int("threads", std::min(count, 4))), count);
    size_t size = size_t(o.Int("size", 1024));
    int window = int(o.Int("window", 16));
    double seconds = o.Real("seconds", 3);
    pid_t group = pid_t(o.Int("server-pgid", 0));

    // Sized once and never grown, because the threads and epoll hold pointers to its elements.
    std::vector<Association> assocs(static_cast<size_t>(count));
    for (Association& a : assocs) {
        bool ok;
        if (direct) {
            a.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            a.relay = dest;
            ok = a.udp >= 0;
        } else {
            ok = Associate(proxy, o.Get("user"), o.Get("password"), &a);
        }
        if (!ok) {
            std::fprintf(stderr, "socksload udp: association failed: %s\n", std::strerror(errno));
            std::printf("{\"mode\": \"udp\", \"assocs\": %d, \"failures\": 1}\n", count);
            return 1;
        }
    }
    // What every datagram looks like: the SOCKS header (through a proxy), then the payload.
    std::vector<uint8_t> datagram(direct ? 0 : 10, 0);
    if (!direct) {
        // The first three bytes, two reserved and the fragment number, stay 0; then come type 1,
        // four address bytes and two port bytes.
        datagram[3] = 1;
        std::memcpy(datagram.data() + 4, &dest.sin_addr, 4);
        std::memcpy(datagram.data() + 8, &dest.sin_port, 2);
    }
    datagram.resize(datagram.size() + size, 'u');
    // Echoes come back with a header of the same length, so --size 1024 expects 1034 bytes through
    // a proxy and 1024 direct. Other lengths are not counted.
    size_t expected = datagram.size();

    // Sampled after the associations are open, so their setup is not part of the measured cost.
    GroupSample before = SampleGroup(group, false);
    double ownBefore = OwnCpuSeconds();
    Clock::time_point start = Clock::now();
    Clock::time_point stopAt =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> running;
    for (int w = 0; w < threads; ++w) {
        running.emplace_back([&, w] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<Association*> mine;
            // Deals the associations out in turn: with 5 of them and 2 threads, thread 0 takes 0,
            // 2 and 4, and thread 1 takes 1 and 3.
            for (size_t i = size_t(w); i < assocs.size(); i += size_t(threads)) {
                Association* a = &assocs[i];
                mine.push_back(a);
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.ptr = a;
                epoll_ctl(ep, EPOLL_CTL_ADD, a->udp, &e);
            }
            // A failed send is not checked: it looks like a lost datagram, which the quiet check
            // below covers.
            auto burst = [&](Association* a, int n) {
                for (int k = 0; k < n; ++k)
                    sendto(a->udp, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&a->relay), sizeof a->relay);
            };
            Clock::time_point now = Clock::now();
            for (Association* a : mine) {
                a->lastEcho = now;
                burst(a, window);
            }
            std::vector<uint8_t> in(65536);
            epoll_event events[64];
            while ((now = Clock::now()) < stopAt) {
                int n = epoll_wait(ep, events, 64, 10);
                now = Clock::now();
                for (int i = 0; i < n; ++i) {
                    Association* a = static_cast<Association*>(events[i].data.ptr);
                    int got = 0;
                    for (;;) {
                        // The socket itself is blocking, so MSG_DONTWAIT is what ends this loop
                        // once the queue is empty.
                        ssize_t r = recv(a->udp, in.data(), in.size(), MSG_DONTWAIT);
                        if (r < 0) break;
                        if (size_t(r) == expected) ++got;
                    }
                    if (got > 0) {
                        a->echoes += got;
                        a->lastEcho = now;
                        // One new datagram for each echo keeps the number in flight steady.
                        if (now < stopAt) burst(a, got);
                    }
                }
                // A window that went quiet was lost on the way: send a fresh one.
                for (Association* a : mine) {
                    // Only full silence counts as loss. With a window of 16, 50 ms without an echo
                    // adds 16 to lost, and resetting lastEcho gives the new burst its own 50 ms.
                    if (now - a->lastEcho > std::chrono::milliseconds(50)) {
                        a->lost += window;
                        a->lastEcho = now;
                        burst(a, window);
                    }
                }
            }
            close(ep);
        });
    }
    for (auto& t : running) t.join();
    // Taken after the joins, so the rates divide by the time really spent, not by the requested
    // seconds.
    double wall = Seconds(Clock::now() - start);
    GroupSample after = SampleGroup(group, false);
    long echoes = 0, lost = 0;
    for (Association& a : assocs) {
        echoes += a.echoes;
        lost += a.lost;
        if (a.control >= 0) close(a.control);
        close(a.udp);
    }
    Report r;
    r.Add("mode", "udp");
    r.Add("assocs", count);
    r.Add("size", double(size));
    r.Add("seconds", wall);
    r.Add("echoes", double(echoes));
    r.Add("datagrams_per_s", double(echoes) / wall);
    r.Add("mb_per_s", double(echoes) * double(size) / wall / 1e6);
    // lost counts datagrams, so 48 with a window of 16 reports 3; max avoids dividing by zero.
    r.Add("lost_windows", double(lost / std::max(window, 1)));
    r.Add("failures", echoes > 0 ? 0 : 1);
    r.Add("client_cpu_s", OwnCpuSeconds() - ownBefore);
    if (group > 0) r.Add("server_cpu_s", after.cpuSeconds - before.cpuSeconds);
    r.Print();
    return echoes > 0 ? 0 : 1;
}

}  // namespace socksload
