// The session rate: one thread per client, each a loop of complete sessions on blocking
// sockets, every call bounded by the socket's time-out.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/threadload/threadload.h"

namespace threadload {
namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Where a session failed; the counts go into the result line by these names.
enum Stage { kConnect, kSocks, kHttp, kStages };
const char* const kStageKey[kStages] = {"failures_connect", "failures_socks", "failures_http"};

struct Plan {
    bool direct = false;
    sockaddr_in proxy{};
    sockaddr_in target{};
    long body = 1024;
    timeval timeout{};
    std::string request;
};

struct Tally {
    long sessions = 0;
    long failed[kStages] = {};
    std::vector<double> setupUs, sessionUs;
};

std::atomic<bool> gFirstFailureTold{false};

void TellFirstFailure(Stage stage, const char* what, int error) {
    if (gFirstFailureTold.exchange(true)) return;
    std::fprintf(stderr, "threadload: first failure (%s): %s%s%s\n", kStageKey[stage] + 9, what,
                 error ? ": " : "", error ? std::strerror(error) : "");
}

// Exactly size bytes, no more: what follows belongs to the next step. A close before them
// reads as ECONNRESET, so that the failure names a cause.
bool ReadExactly(int fd, void* into, size_t size) {
    char* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ECONNRESET;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The SOCKS 5 exchange: no-authentication greeting, CONNECT to the target's IPv4 address, and
// the reply read to its last byte (its bound address may be of any type).
bool Negotiate(int fd, const sockaddr_in& target) {
    const uint8_t greeting[3] = {5, 1, 0};  // version, one method, "no authentication"
    uint8_t choice[2];
    if (!SendAll(fd, greeting, sizeof greeting) || !ReadExactly(fd, choice, sizeof choice)) {
        TellFirstFailure(kSocks, "method exchange", errno);
        return false;
    }
    if (choice[0] != 5 || choice[1] != 0) {
        TellFirstFailure(kSocks, "method refused", 0);
        return false;
    }
    uint8_t connect[10] = {5, 1, 0, 1};  // version, CONNECT, reserved, IPv4
    std::memcpy(connect + 4, &target.sin_addr, 4);
    std::memcpy(connect + 8, &target.sin_port, 2);
    uint8_t reply[4 + 256 + 2];  // version, reply, reserved, type, address, port
    if (!SendAll(fd, connect, sizeof connect) || !ReadExactly(fd, reply, 4)) {
        TellFirstFailure(kSocks, "CONNECT", errno);
        return false;
    }
    size_t at = 4, rest = 0;
    if (reply[3] == 1) {
        rest = 4 + 2;
    } else if (reply[3] == 4) {
        rest = 16 + 2;
    } else if (reply[3] == 3 && ReadExactly(fd, reply + 4, 1)) {
        at = 5;  // after the name's length
        rest = size_t(reply[4]) + 2;
    }
    if (reply[0] != 5 || reply[1] != 0 || rest == 0 || !ReadExactly(fd, reply + at, rest)) {
        TellFirstFailure(kSocks, "CONNECT reply", reply[0] == 5 && reply[1] != 0 ? 0 : errno);
        return false;
    }
    return true;
}

// The response, read to end of file: a 200 status, a Content-Length and a body of exactly
// that length, which is the length the target was asked to serve.
bool ResponseIsWhole(const std::string& got, long body) {
    if (got.compare(0, 9, "HTTP/1.0 ") != 0 && got.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    if (got.compare(9, 4, "200 ") != 0) return false;
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    long length = -1;
    for (size_t line = got.find("\r\n"); line < end; line = got.find("\r\n", line + 2)) {
        static const char kName[] = "Content-Length:";
        if (strncasecmp(got.c_str() + line + 2, kName, sizeof kName - 1) == 0)
            length = std::strtol(got.c_str() + line + 2 + sizeof kName - 1, nullptr, 10);
    }
    return length == body && got.size() - (end + 4) == size_t(body);
}

// One session. False when it failed; the stage is counted in the tally.
bool Session(const Plan& plan, Tally& tally, std::string& got) {
    Clock::time_point started = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TellFirstFailure(kConnect, "socket", errno);
        ++tally.failed[kConnect];
        return false;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &plan.timeout, sizeof plan.timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &plan.timeout, sizeof plan.timeout);  // and connect
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in& first = plan.direct ? plan.target : plan.proxy;
    Stage failedAt = kStages;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0) {
        TellFirstFailure(kConnect, "connect", errno);
        failedAt = kConnect;
    } else if (!plan.direct && !Negotiate(fd, plan.target)) {
        failedAt = kSocks;
    }
    Clock::time_point established = Clock::now();
    if (failedAt == kStages) {
        got.clear();
        char block[4096];
        bool sent = SendAll(fd, plan.request.data(), plan.request.size());
        ssize_t n = sent ? 1 : -1;
        // A bound on what is kept, so that a runaway peer cannot grow it without end.
        while (n > 0 && got.size() <= size_t(plan.body) + 4096) {
            n = recv(fd, block, sizeof block, 0);
            if (n < 0 && errno == EINTR)
                n = 1;
            else if (n > 0)
                got.append(block, size_t(n));
        }
        if (n != 0) {
            TellFirstFailure(kHttp, sent ? "response" : "request", n < 0 ? errno : EFBIG);
            failedAt = kHttp;
        } else if (!ResponseIsWhole(got, plan.body)) {
            TellFirstFailure(kHttp, "response not whole", 0);
            failedAt = kHttp;
        }
    }
    close(fd);
    if (failedAt != kStages) {
        ++tally.failed[failedAt];
        return false;
    }
    ++tally.sessions;
    tally.setupUs.push_back(Micros(established - started));
    tally.sessionUs.push_back(Micros(Clock::now() - started));
    return true;
}

// User plus system CPU of every process in one process group, with the children it has
// reaped (a forking server's), in seconds.
double GroupCpuSeconds(long group) {
    double ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[sizeof "/proc//stat" + sizeof entry->d_name], line[1024];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // The name in parentheses may hold anything: the fields start after the last ')'.
        const char* fields = std::strrchr(line, ')');
        long pgrp = 0;
        unsigned long long utime = 0, stime = 0;
        long long cutime = 0, cstime = 0;
        if (fields == nullptr ||
            std::sscanf(fields + 1,
                        " %*c %*d %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &pgrp,
                        &utime, &stime, &cutime, &cstime) != 5 ||
            pgrp != group)
            continue;
        ticks += double(utime + stime) + double(cutime + cstime);
    }
    closedir(proc);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
}

double Quantile(std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

}  // namespace

int Rate(const Args& args) {
    Plan plan;
    plan.direct = args.Flag("direct");
    bool proxied = ToAddress(args.Text("proxy"), &plan.proxy);
    long clients = args.Number("clients", 32);
    double seconds = args.Real("seconds", 4);
    long timeoutMs = args.Number("timeout-ms", 10000);
    plan.body = args.Number("body", 1024);
    if (!ToAddress(args.Text("target"), &plan.target) || plan.direct == args.Flag("proxy") ||
        (!plan.direct && !proxied) || clients < 1 || clients > 4096 || seconds <= 0 ||
        timeoutMs < 1 || plan.body < 0) {
        std::fputs(
            "threadload rate: --target H:P and one of --proxy H:P, --direct; --clients "
            "1-4096, --seconds > 0, --timeout-ms > 0, --body >= 0\n",
            stderr);
        return 2;
    }
    plan.timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &plan.target.sin_addr, host, sizeof host);
    plan.request = "GET / HTTP/1.0\r\nHost: " + std::string(host) + ":" +
                   std::to_string(ntohs(plan.target.sin_port)) + "\r\n\r\n";
    long group = args.Number("server-pgid", 0);

    // Every client starts when the window opens, not as its thread happens to come up.
    std::latch go(1);
    Clock::time_point stopAt;
    std::vector<Tally> tallies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (long i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Tally& tally = tallies[size_t(i)];
            tally.setupUs.reserve(1 << 14);
            tally.sessionUs.reserve(1 << 14);
            std::string got;
            go.wait();
            while (Clock::now() < stopAt) Session(plan, tally, got);
        });
    }
    double serverBefore = group > 0 ? GroupCpuSeconds(group) : 0;
    double ownBefore = OwnCpuSeconds();
    Clock::time_point start = Clock::now();
    stopAt =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.count_down();
    for (std::thread& t : threads) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double serverCpu = group > 0 ? GroupCpuSeconds(group) - serverBefore : 0;
    double ownCpu = OwnCpuSeconds() - ownBefore;

    Tally all;
    for (Tally& t : tallies) {
        all.sessions += t.sessions;
        for (int s = 0; s < kStages; ++s) all.failed[s] += t.failed[s];
        all.setupUs.insert(all.setupUs.end(), t.setupUs.begin(), t.setupUs.end());
        all.sessionUs.insert(all.sessionUs.end(), t.sessionUs.begin(), t.sessionUs.end());
    }
    std::sort(all.setupUs.begin(), all.setupUs.end());
    std::sort(all.sessionUs.begin(), all.sessionUs.end());
    long failures = all.failed[kConnect] + all.failed[kSocks] + all.failed[kHttp];

    // One line, the keys of socksload's rate line where they mean the same.
    std::string line = "{\"mode\": \"rate\", \"load\": \"threadload\"";
    auto put = [&line](const char* key, double value) {
        char text[96];
        std::snprintf(text, sizeof text, ", \"%s\": %.6g", key, value);
        line += text;
    };
    put("clients", double(clients));
    put("sessions", double(all.sessions));
    put("failures", double(failures));
    for (int s = 0; s < kStages; ++s) put(kStageKey[s], double(all.failed[s]));
    put("seconds", wall);
    put("sessions_per_s", double(all.sessions) / wall);
    put("setup_p50_us", Quantile(all.setupUs, 0.50));
    put("setup_p99_us", Quantile(all.setupUs, 0.99));
    put("setup_max_us", all.setupUs.empty() ? 0 : all.setupUs.back());
    put("session_p50_us", Quantile(all.sessionUs, 0.50));
    put("session_p99_us", Quantile(all.sessionUs, 0.99));
    put("session_max_us", all.sessionUs.empty() ? 0 : all.sessionUs.back());
    put("client_cpu_s", ownCpu);
    if (group > 0 && all.sessions > 0) {
        put("server_cpu_s", serverCpu);
        put("server_cpu_us_per_session", serverCpu / double(all.sessions) * 1e6);
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
    return all.sessions > 0 ? 0 : 1;
}

}  // namespace threadload
