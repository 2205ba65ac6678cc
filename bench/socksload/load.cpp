// The client side: tunnels through a SOCKS 5 proxy (or straight to the destination), driven
// by non-blocking state machines on per-thread epoll sets.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/socksload/socksload.h"

namespace socksload {
namespace {

// Through a proxy a tunnel goes kConnecting, kMethod, kAuth (only with a user name), kReply; a
// direct one skips these replies. It then passes kExchange if the plan has one, and rests in kHeld
// or goes on to kDrain. Poll reports only arrivals in kHeld, kDone and kFailed.
enum class State {
    kConnecting,
    kMethod,    // greeting sent, waiting for the method choice
    kAuth,      // username/password sent
    kReply,     // request sent
    kExchange,  // the small exchange: waiting for the echo
    kDrain,     // waiting for the far side to close
    kHeld,      // open and quiet (idle tunnels, bulk tunnels before the start)
    kBulk,
    kDone,
    kFailed,
};

// What every tunnel of a run shares.
struct Plan {
    sockaddr_in proxy{};
    sockaddr_in dest{};
    bool direct = false;
    std::string user, password;
    size_t chunk = 256 << 10;
    int exchange = 0;       // bytes of the small exchange (0: none)
    bool farClose = false;  // the destination ends the session after the exchange
};

struct Tunnel {
    int fd = -1;
    State state = State::kConnecting;
    uint8_t in[300];
    // Bytes of the current message already in `in`. It must go back to 0 before the next message
    // is gathered, or that message would seem partly read.
    int have = 0;
    Clock::time_point started, established;
    uint64_t toWrite = 0, toRead = 0;
};

// A short send counts as failure, with no retry, so this is only for messages that fit the free
// send buffer of a quiet socket. MSG_NOSIGNAL turns a write to a closed peer into an error instead
// of a SIGPIPE that would end the process.
bool SendSmall(int fd, const void* data, size_t length) {
    return send(fd, data, length, MSG_NOSIGNAL) == ssize_t(length);
}

// Reads until `in` holds `want` bytes. 1 done, 0 not yet, -1 failed or closed.
int Gather(Tunnel* t, int want) {
    while (t->have < want) {
        // Asks for no more than the missing bytes, so what follows this message stays in the
        // socket for the next state. A partial read is kept in `have`, and the next call resumes
        // there.
        ssize_t r = recv(t->fd, t->in + t->have, size_t(want - t->have), 0);
        if (r > 0) {
            t->have += int(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return -1;
    }
    return 1;
}

void Header(uint8_t out[9], char op, uint64_t n) {
    out[0] = uint8_t(op);
    // The count goes out big-endian, lowest byte last: n = 258 gives out[7] = 1 and out[8] = 2,
    // with zeros before them.
    for (int i = 8; i >= 1; --i, n >>= 8) out[i] = uint8_t(n & 0xFF);
}

// Owns its tunnels and one epoll set, without locks, so one thread at a time may use it. Bulk
// opens tunnels on the main thread and then hands each worker to a thread of its own. Tunnel
// pointers hold until Forget or the destructor.
class Worker {
  public:
    explicit Worker(const Plan& plan) : plan_(plan), out_(plan.chunk, 'y'), scratch_(plan.chunk) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
    }
    ~Worker() {
        for (Tunnel* t : tunnels_) {
            Close(t);
            delete t;
        }
        close(epoll_);
    }

    // Starts a tunnel: a non-blocking connect toward the proxy (or the destination).
    Tunnel* Open() {
        Tunnel* t = new Tunnel;
        t->started = Clock::now();
        t->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(t->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const sockaddr_in& to = plan_.direct ? plan_.dest : plan_.proxy;
        int r = connect(t->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A connect that fails at once is never registered with epoll, so Poll cannot report it;
        // callers must check the returned tunnel for kFailed.
        if (r < 0 && errno != EINPROGRESS) {
            t->state = State::kFailed;
        } else {
            epoll_event e{};
            // Edge-triggered and registered once for both directions, so no state has to change
            // its registration. In return, data that is already waiting raises no second event,
            // and a handler that changes state must try the next step itself.
            e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            e.data.ptr = t;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, t->fd, &e);
        }
        tunnels_.push_back(t);
        return t;
    }

    void Close(Tunnel* t) {
        if (t->fd >= 0) close(t->fd);
        t->fd = -1;
    }

    // Invalidates `t`. It may be called from the callback of Poll: epoll reports a descriptor at
    // most once per wait, so no later entry of that batch points to the deleted tunnel, and Poll
    // does not touch it after the callback.
    void Forget(Tunnel* t) {
        Close(t);
        tunnels_.erase(std::find(tunnels_.begin(), tunnels_.end(), t));
        delete t;
    }

    // Waits up to `ms` and advances every tunnel that has events. Calls `changed` for each
    // tunnel whose state moved to kHeld, kDone or kFailed.
    template <typename F>
    void Poll(int ms, F changed) {
        epoll_event events[512];
        int n = epoll_wait(epoll_, events, 512, ms);
        for (int i = 0; i < n; ++i) {
            Tunnel* t = static_cast<Tunnel*>(events[i].data.ptr);
            State before = t->state;
            Advance(t, events[i].events);
            // Comparing with the state before the step keeps a late event on a finished tunnel
            // from being reported again, which would upset the callers' counts of open tunnels.
            if (t->state != before && (t->state == State::kHeld || t->state == State::kDone ||
                                       t->state == State::kFailed))
                changed(t);
        }
    }

    // Starts a bulk transfer on a held tunnel.
    void StartBulk(Tunnel* t, char op, uint64_t bytes) {
        uint8_t h[9];
        Header(h, op, bytes);
        if (!SendSmall(t->fd, h, 9)) {
            t->state = State::kFailed;
            return;
        }
        t->toWrite = (op == 'U' || op == 'B') ? bytes : 0;
        // An upload also waits for one byte from the far side, so it is not done merely because
        // the local socket took the data. For 1000 bytes, 'U' reads 1, 'D' reads 1000 and 'B'
        // reads 1001.
        t->toRead = (op == 'D' || op == 'B' ? bytes : 0) + (op == 'D' ? 0 : 1);
        t->state = State::kBulk;
        // The socket has been writable since the connect, so no new edge would start the transfer.
        // A small transfer can finish inside this call, and Poll will not report it then; the
        // caller has to look at the state afterwards.
        Advance(t, EPOLLIN | EPOLLOUT);
    }

    // Asks the destination to end a held tunnel, so that the far side closes first and no
    // ephemeral port of the client or the proxy is left in TIME_WAIT.
    void EndFromFarSide(Tunnel* t) {
        uint8_t h[9];
        Header(h, 'C', 0);
        if (!SendSmall(t->fd, h, 9)) {
            t->state = State::kFailed;
            return;
        }
        t->state = State::kDrain;
    }

    const std::vector<Tunnel*>& Tunnels() const { return tunnels_; }

  private:
    // Runs the step for the current state and goes on as far as the received bytes allow. A state
    // with an incomplete message returns unchanged and is entered again at the next event.
    void Advance(Tunnel* t, uint32_t events) {
        switch (t->state) {
            case State::kConnecting: {
                if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
                int error = 0;
                socklen_t len = sizeof error;
                // Writability only says that the connect has ended; SO_ERROR tells whether it
                // succeeded, for example ECONNREFUSED when nobody listens.
                getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) return Fail(t);
                if (plan_.direct) return Established(t);
                // Offers exactly one method, 0 (none) or 2 (user name and password), so the answer
                // must name that same method; 255, a refusal, fails the check below.
                uint8_t greeting[3] = {5, 1, uint8_t(plan_.user.empty() ? 0 : 2)};
                if (!SendSmall(t->fd, greeting, 3)) return Fail(t);
                t->state = State::kMethod;
                t->have = 0;
                [[fallthrough]];
            }
            case State::kMethod: {
                int r = Gather(t, 2);
                if (r < 0) return Fail(t);
                if (r == 0) return;
                if (t->in[0] != 5 || t->in[1] != (plan_.user.empty() ? 0 : 2)) return Fail(t);
                t->have = 0;
                if (!plan_.user.empty()) {
                    // Version 1, then each string behind its one-byte length: user "bob" with
                    // password "pw" makes 8 bytes, 1 3 b o b 2 p w. Either string must therefore
                    // be no longer than 255 bytes.
                    std::string m = std::string(1, '\1') + char(plan_.user.size()) + plan_.user +
                                    char(plan_.password.size()) + plan_.password;
                    if (!SendSmall(t->fd, m.data(), m.size())) return Fail(t);
                    t->state = State::kAuth;
                    return Advance(t, events);
                }
                return Request(t);
            }
            case State::kAuth: {
                int r = Gather(t, 2);
                if (r < 0) return Fail(t);
                if (r == 0) return;
                if (t->in[1] != 0) return Fail(t);
                t->have = 0;
                return Request(t);
            }
            case State::kReply: {
                // Five bytes are enough to know the reply's full length: the fourth is the address
                // type, and the fifth is the length when the address is a name.
                int r = Gather(t, 5);
                if (r <= 0) return r < 0 ? Fail(t) : void();
                if (t->in[0] != 5 || t->in[1] != 0) return Fail(t);
                // Four fixed bytes, the address and a two-byte port: 4+4+2 = 10 for IPv4, 4+16+2 =
                // 22 for IPv6, and 4+1+n+2 for a name, so 18 for one of 11 characters. The
                // longest, 262, fits `in`. `have` is not reset, as the first five bytes count
                // toward the total.
                int total = t->in[3] == 1 ? 10 : t->in[3] == 4 ? 22 : 7 + t->in[4];
                r = Gather(t, total);
                if (r <= 0) return r < 0 ? Fail(t) : void();
                return Established(t);
            }
            case State::kExchange: {
                int r = Gather(t, plan_.exchange);
                if (r <= 0) return r < 0 ? Fail(t) : void();
                if (!plan_.farClose) {
                    t->state = State::kHeld;
                    return;
                }
                // The far side's close may have arrived together with the echo, and its edge is
                // then used up, so the drain has to be tried now.
                t->state = State::kDrain;
                [[fallthrough]];
            }
            case State::kDrain: {
                // Reads and discards until the end of the stream, which is the success here, or
                // until the socket is empty.
                for (;;) {
                    ssize_t r = recv(t->fd, scratch_.data(), scratch_.size(), 0);
                    if (r == 0) {
                        t->state = State::kDone;
                        return;
                    }
                    if (r < 0) return errno == EAGAIN ? void() : Fail(t);
                }
            }
            case State::kHeld:
                // A quiet tunnel is expected to stay open, so a close by the peer counts as a
                // failure. Plain readability is ignored and its data left unread.
                if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Fail(t);
                return;
            case State::kBulk:
                return Pump(t);
            case State::kDone:
            case State::kFailed:
                return;
        }
    }

    void Request(Tunnel* t) {
        uint8_t r[10] = {5, 1, 0, 1};
        // Address and port are already in network order in sockaddr_in, so they are copied without
        // conversion.
        std::memcpy(r + 4, &plan_.dest.sin_addr, 4);
        std::memcpy(r + 8, &plan_.dest.sin_port, 2);
        if (!SendSmall(t->fd, r, 10)) return Fail(t);
        t->state = State::kReply;
        Advance(t, 0);
    }

    void Established(Tunnel* t) {
        // Stamped before the small exchange, so the setup time covers the connect and the SOCKS
        // handshake but not the echo.
        t->established = Clock::now();
        t->have = 0;
        if (plan_.exchange == 0) {
            t->state = State::kHeld;
            return;
        }
        std::vector<uint8_t> m(9 + size_t(plan_.exchange), 'e');
        Header(m.data(), plan_.farClose ? 'C' : 'E', uint64_t(plan_.exchange));
        if (!SendSmall(t->fd, m.data(), m.size())) return Fail(t);
        t->state = State::kExchange;
        Advance(t, EPOLLIN);
    }

    // Alternates one send and one receive, so that neither direction of a 'B' transfer holds up
    // the other, and repeats until both would block. Stopping sooner could leave a tunnel waiting
    // for an edge that has already passed.
    void Pump(Tunnel* t) {
        for (;;) {
            bool progress = false;
            if (t->toWrite > 0) {
                size_t want = std::min<uint64_t>(t->toWrite, out_.size());
                ssize_t r = send(t->fd, out_.data(), want, MSG_NOSIGNAL);
                if (r > 0) {
                    t->toWrite -= uint64_t(r);
                    progress = true;
                } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                    return Fail(t);
                }
            }
            if (t->toRead > 0) {
                size_t want = std::min<uint64_t>(t->toRead, scratch_.size());
                ssize_t r = recv(t->fd, scratch_.data(), want, 0);
                if (r > 0) {
                    t->toRead -= uint64_t(r);
                    progress = true;
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    return Fail(t);
                }
            }
            if (t->toWrite == 0 && t->toRead == 0) {
                t->state = State::kDone;
                return;
            }
            if (!progress) return;
        }
    }

    void Fail(Tunnel* t) { t->state = State::kFailed; }

    // A copy, so changes to the caller's plan, such as `exchange` or `farClose`, must be made
    // before the worker is created.
    Plan plan_;
    std::string out_;
    std::vector<char> scratch_;
    int epoll_;
    std::vector<Tunnel*> tunnels_;
};

bool MakePlan(const Options& o, Plan* plan) {
    if (!ParseAddress(o.Get("dest"), &plan->dest)) {
        std::fprintf(stderr, "socksload: --dest host:port is required\n");
        return false;
    }
    // Without --proxy the tunnels go straight to the destination, which gives a baseline for the
    // same load.
    plan->direct = !o.Has("proxy");
    if (!plan->direct && !ParseAddress(o.Get("proxy"), &plan->proxy)) {
        std::fprintf(stderr, "socksload: bad --proxy\n");
        return false;
    }
    plan->user = o.Get("user");
    plan->password = o.Get("password");
    plan->chunk = size_t(o.Int("chunk", 256 << 10));
    return true;
}

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
    // Only places the k-th value, at less cost than a full sort, and reorders `v` on the way. For
    // p = 0.50 and ten values k is 5, the sixth smallest; the min keeps k in range when p is 1.
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// Opens `count` tunnels over the workers, at most `parallel` connecting at a time, and
// waits (at most `limit`) until each is held or failed. Returns the number held.
int Establish(std::vector<std::unique_ptr<Worker>>& workers, int count, int parallel,
              double limit) {
    int started = 0, held = 0, failed = 0, inFlight = 0;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(limit));
    while (held + failed < count && Clock::now() < deadline) {
        while (started < count && inFlight < parallel) {
            // Round robin: 10 tunnels over 4 workers gives them 3, 3, 2 and 2.
            Tunnel* t = workers[size_t(started % int(workers.size()))]->Open();
            ++started;
            if (t->state == State::kFailed) {
                ++failed;
            } else {
                ++inFlight;
            }
        }
        for (auto& w : workers) {
            // With several workers on this one thread a blocking wait on one would delay the
            // others, so each is only glanced at; a lone worker may sleep up to 10 ms.
            w->Poll(workers.size() > 1 ? 0 : 10, [&](Tunnel* t) {
                --inFlight;
                if (t->state == State::kHeld) {
                    ++held;
                } else {
                    // kDone lands here too, so the plan must not set farClose, or completed
                    // sessions would count as failures.
                    ++failed;
                }
            });
        }
    }
    return held;
}

}  // namespace

int Bulk(const Options& o) {
    Plan plan;
    if (!MakePlan(o, &plan)) return 2;
    int tunnels = int(o.Int("tunnels", 1));
    // No more threads than tunnels, so that each worker gets at least one; 20 tunnels give 8
    // threads by default.
    int threads = std::min<int>(int(o.Int("threads", std::min(tunnels, 8))), tunnels);
    uint64_t bytes = uint64_t(o.Int("bytes", 1 << 30));
    std::string direction = o.Get("direction", "down");
    char op = direction == "up" ? 'U' : direction == "both" ? 'B' : 'D';
    pid_t group = pid_t(o.Int("server-pgid", 0));

    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>(plan));
    int held = Establish(workers, tunnels, 64, 30);
    if (held < tunnels) {
        std::fprintf(stderr, "socksload bulk: %d of %d tunnels opened\n", held, tunnels);
        return 1;
    }
    // Sampled once the tunnels are held, so the cost of connecting and of the handshakes stays out
    // of the transfer figures.
    GroupSample before = SampleGroup(group, false);
    double ownBefore = OwnCpuSeconds();
    Clock::time_point start = Clock::now();
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (auto& w : workers) {
        Worker* worker = w.get();
        running.emplace_back([worker, op, bytes, &failures] {
            int open = 0;
            for (Tunnel* t : worker->Tunnels()) {
                worker->StartBulk(t, op, bytes);
                // Only tunnels still in kBulk will be reported by Poll. One that finished or
                // failed during StartBulk must not be counted, or the loop below would wait for it
                // without end.
                if (t->state == State::kBulk) ++open;
                if (t->state == State::kFailed) failures.fetch_add(1);
            }
            while (open > 0) {
                worker->Poll(1000, [&](Tunnel* t) {
                    --open;
                    if (t->state == State::kFailed) failures.fetch_add(1);
                });
            }
        });
    }
    for (auto& t : running) t.join();
    double wall = Seconds(Clock::now() - start);
    GroupSample after = SampleGroup(group, false);
    // `bytes` is per tunnel and direction: 4 tunnels of 1 GiB in both directions make 8 GiB.
    double moved = double(bytes) * tunnels * (op == 'B' ? 2 : 1);
    Report r;
    r.Add("mode", "bulk");
    r.Add("direction", direction);
    r.Add("tunnels", tunnels);
    r.Add("bytes", moved);
    r.Add("seconds", wall);
    r.Add("gb_per_s", moved / wall / 1e9);
    r.Add("failures", failures.load());
    r.Add("client_cpu_s", OwnCpuSeconds() - ownBefore);
    if (group > 0) {
        double cpu = after.cpuSeconds - before.cpuSeconds;
        r.Add("server_cpu_s", cpu);
        r.Add("server_cpu_s_per_gib", cpu / (moved / double(1 << 30)));
    }
    r.Print();
    return failures.load() == 0 ? 0 : 1;
}

int Rate(const Options& o) {
    Plan plan;
    if (!MakePlan(o, &plan)) return 2;
    plan.exchange = int(o.Int("payload", 32));
    plan.farClose = true;
    int clients = int(o.Int("clients", 32));
    int threads = std::min<int>(int(o.Int("threads", std::min(clients, 8))), clients);
    double seconds = o.Real("seconds", 5);
    pid_t group = pid_t(o.Int("server-pgid", 0));

    GroupSample before = SampleGroup(group, false);
    double ownBefore = OwnCpuSeconds();
    Clock::time_point start = Clock::now();
    Clock::time_point stopAt =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    struct Tally {
        long done = 0, failed = 0;
        std::vector<double> setupUs, sessionUs;
    };
    // Sized before the threads start, because each keeps a reference to its own element and growth
    // would move them. With one writer per element no lock is needed, and the merge waits for the
    // joins.
    std::vector<Tally> tallies(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        // The first threads take the remainder: 10 clients on 4 threads gives 3, 3, 2 and 2.
        int mine = clients / threads + (i < clients % threads ? 1 : 0);
        // `i` and `mine` change with the loop and are copied; the other captures outlive the
        // threads, which are joined in this function.
        running.emplace_back([&, i, mine] {
            Worker worker(plan);
            Tally& tally = tallies[size_t(i)];
            tally.setupUs.reserve(1 << 18);
            int open = 0;
            auto finish = [&](Tunnel* t) {
                if (t->state == State::kDone) {
                    ++tally.done;
                    Clock::time_point now = Clock::now();
                    tally.setupUs.push_back(Seconds(t->established - t->started) * 1e6);
                    tally.sessionUs.push_back(Seconds(now - t->started) * 1e6);
                } else if (t->state == State::kFailed) {
                    ++tally.failed;
                } else {
                    return;  // held: not an end state here
                }
                // Deletes the tunnel, so its times must have been read by now.
                worker.Forget(t);
                --open;
            };
            for (;;) {
                bool going = Clock::now() < stopAt;
                while (going && open < mine) {
                    Tunnel* t = worker.Open();
                    // Counted before the check, because finish takes one off again for a connect
                    // that failed at once.
                    ++open;
                    if (t->state == State::kFailed) finish(t);
                }
                if (!going && open == 0) break;
                // Sessions still open ten seconds after the end are given up; they count neither
                // as done nor as failed, and the worker's destructor closes them.
                if (!going && Clock::now() > stopAt + std::chrono::seconds(10)) break;
                worker.Poll(100, finish);
            }
        });
    }
    for (auto& t : running) t.join();
    // Includes the time spent finishing open sessions after `stopAt`, as those sessions are
    // counted in the rate too.
    double wall = Seconds(Clock::now() - start);
    GroupSample after = SampleGroup(group, false);
    Tally all;
    for (Tally& t : tallies) {
        all.done += t.done;
        all.failed += t.failed;
        all.setupUs.insert(all.setupUs.end(), t.setupUs.begin(), t.setupUs.end());
        all.sessionUs.insert(all.sessionUs.end(), t.sessionUs.begin(), t.sessionUs.end());
    }
    Report r;
    r.Add("mode", "rate");
    r.Add("clients", clients);
    r.Add("sessions", double(all.done));
    r.Add("failures", double(all.failed));
    r.Add("seconds", wall);
    r.Add("sessions_per_s", double(all.done) / wall);
    r.Add("setup_p50_us", Percentile(all.setupUs, 0.50));
    r.Add("setup_p99_us", Percentile(all.setupUs, 0.99));
    r.Add("session_p50_us", Percentile(all.sessionUs, 0.50));
    r.Add("session_p99_us", Percentile(all.sessionUs, 0.99));
    r.Add("client_cpu_s", OwnCpuSeconds() - ownBefore);
    if (group > 0 && all.done > 0) {
        double cpu = after.cpuSeconds - before.cpuSeconds;
        r.Add("server_cpu_s", cpu);
        r.Add("server_cpu_us_per_session", cpu / double(all.done) * 1e6);
    }
    r.Print();
    return all.done > 0 ? 0 : 1;
}

int Idle(const Options& o) {
    Plan plan;
    if (!MakePlan(o, &plan)) return 2;
    plan.exchange = 16;  // so that the relay of every tunnel has run once
    int tunnels = int(o.Int("tunnels", 1000));
    double hold = o.Real("hold", 0);
    pid_t group = pid_t(o.Int("server-pgid", 0));
    std::vector<std::unique_ptr<Worker>> workers;
    workers.push_back(std::make_unique<Worker>(plan));
    // Taken before the first tunnel, so the per-tunnel figures hold only the growth: from 20000 to
    // 84000 KiB with 1000 tunnels alive is 64 KiB each.
    GroupSample before = SampleGroup(group, true);
    Clock::time_point start = Clock::now();
    int held = Establish(workers, tunnels, int(o.Int("parallel", 128)), 120);
    double setup = Seconds(Clock::now() - start);
    // Let the server settle (threads reach their wait) before reading its memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(int(o.Real("settle", 1.5) * 1000)));
    int alive = 0;
    // Handles closes that arrived during the pause, so that tunnels lost since then leave kHeld
    // before the count.
    workers[0]->Poll(0, [](Tunnel*) {});
    for (Tunnel* t : workers[0]->Tunnels())
        if (t->state == State::kHeld) ++alive;
    GroupSample after = SampleGroup(group, true);
    Report r;
    r.Add("mode", "idle");
    r.Add("tunnels", tunnels);
    r.Add("held", alive);
    // Tunnels that never opened plus those lost while settling: of 1000 with 990 held and 985
    // alive, 10 + 5 = 15.
    r.Add("failures", tunnels - held + (held - alive));
    r.Add("setup_s", setup);
    if (group > 0 && alive > 0) {
        r.Add("server_rss_kib", double(after.rssKiB));
        r.Add("server_pss_kib", double(after.pssKiB));
        r.Add("rss_kib_per_tunnel", double(after.rssKiB - before.rssKiB) / alive);
        r.Add("pss_kib_per_tunnel", double(after.pssKiB - before.pssKiB) / alive);
        r.Add("server_processes", after.processes);
    }
    r.Print();
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(int(hold * 1000)));
    int closing = 0;
    for (Tunnel* t : workers[0]->Tunnels()) {
        if (t->state != State::kHeld) continue;
        workers[0]->EndFromFarSide(t);
        // A tunnel whose request could not be sent is already kFailed and will not be reported by
        // Poll, so only those now draining are waited for.
        if (t->state == State::kDrain) ++closing;
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (closing > 0 && Clock::now() < deadline)
        workers[0]->Poll(100, [&](Tunnel*) { --closing; });
    return alive == tunnels ? 0 : 1;
}

}  // namespace socksload
