/*
 * Answers HTTP GET requests for /metrics with the process's counters as text, from one background
 * thread. StartMetricsServer checks the address, opens the listening socket and a wake pipe, and
 * starts the thread, which takes one connection at a time through Serve. RenderMetrics builds the
 * page from atomic counters without a lock, so it does not hold up the threads that count.
 * StopMetricsServer writes to the pipe, joins the thread and only then closes the descriptors,
 * after which the server can be started again.
 */
#include "server/main/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "resources/messages.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/metrics.h"
#include "server/main/log.h"

namespace sentryd {
namespace {

using Clock = std::chrono::steady_clock;

// The exposition format's label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The name a table gives `number`, made unique among the names used so far, or `fallback`.
std::string EntryName(core::HandlerKind kind, int number, const char* fallback,
                      std::set<std::string>* used) {
    core::HandlerEntry entry;
    std::string name = fallback;
    if (core::Handlers(kind).Lookup(number, &entry) == 0) name = entry.name;
    // Two series with the same labels would make the page invalid, so a name already taken gives
    // way to the number: if 5 and 9 are both called "x", 9 is shown as "9". The set holds names
    // before escaping.
    if (!used->insert(name).second) {
        name = std::to_string(number);
        used->insert(name);
    }
    return LabelValue(name);
}

// Writes the two header lines that must come before a family's samples. The help text goes out
// unescaped, so it must hold no line feed or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void Sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
    *out += name;
    // Without labels the braces are left out: "name 7" against "name{direction="in"} 7".
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ' + std::to_string(value) + '\n';
}

// Relaxed order is enough because each counter stands alone. The page is therefore no snapshot:
// counters raised together may differ briefly.
uint64_t Load(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// A gauge that a connection raises and lowers: never shown below zero while one is mid-way.
uint64_t Level(const std::atomic<int64_t>& gauge) {
    int64_t v = gauge.load(std::memory_order_relaxed);
    // Without the clamp, -1 would convert to 18446744073709551615.
    return v > 0 ? uint64_t(v) : 0;
}

// %g drops trailing zeros, so 0.5 gives "0.5" and 1.0 gives "1".
std::string Bound(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The metrics socket and thread; the wake pipe ends the thread's wait.
std::mutex gLock;
// The thread object and the descriptors below change only under gLock; gListenFd >= 0 means a
// server is running.
std::thread gThread;
int gListenFd = -1;
int gWake[2] = {-1, -1};
// Atomic, so that MetricsPort can read it without gLock; -1 while no server runs.
std::atomic<int> gPort{-1};

// Waits until `fd` is ready for `events` or `deadline` passes (false).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Computed again on each round, so a signal does not extend the wait. The cast rounds
        // down: with less than 1 ms left the wait counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, int(left.count()));
        // An error or hang-up also counts as ready; the caller's next recv or send then reports
        // it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The accepted socket is a blocking one, so MSG_DONTWAIT keeps a slow reader from holding
        // the thread past the deadline. MSG_NOSIGNAL turns a closed peer into an error instead of
        // a SIGPIPE that could end the process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// `extra` is empty or whole header lines, each ending in CRLF. The connection closes after each
// answer because Serve reads a single request.
std::string Response(const char* status, const char* extra, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Reads one request head and answers it; every step within the exchange's bound.
void Serve(int fd) {
    // One deadline covers reading and sending together, so a client that sends a byte at a time
    // gains no extra time.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(kMetricsExchangeSeconds));
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // A head that reaches the limit without its blank line, or comes too late, is dropped
        // without an answer. This check also keeps the size passed to recv above zero.
        if (head.size() >= kMetricsRequestLimit || !WaitFor(fd, POLLIN, deadline)) return;
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, kMetricsRequestLimit - head.size()),
                         MSG_DONTWAIT);
        // An end of stream before the blank line ends the exchange; EINTR and EAGAIN go back to
        // waiting.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        if (n > 0) head.append(buffer, size_t(n));
    }
    // The view points into `head`, which must not change from here on. The loop has ensured that a
    // CRLF exists.
    std::string_view line(head.data(), head.find("\r\n"));
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string answer;
    // Exactly two spaces and an eight-character version are accepted. For "GET /metrics HTTP/1.1",
    // first is 3, second is 12 and the size is 21, which is second + 9. The test for npos comes
    // first, so the later ones can use `second` as an index.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
        line.substr(second + 1, 7) != "HTTP/1." || line.size() != second + 9) {
        answer = Response("400 Bad Request", "", "");
    } else if (line.substr(0, first) != "GET") {
        answer = Response("405 Method Not Allowed", "Allow: GET\r\n", "");
    } else if (line.substr(first + 1, second - first - 1) != "/metrics") {
        answer = Response("404 Not Found", "", "");
    } else {
        answer = Response("200 OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n",
                          RenderMetrics());
    }
    SendAll(fd, answer, deadline);
}

// The descriptors come as arguments because the globals are set only after the thread has started.
// Connections are served in turn, so a slow client delays the next one until its deadline.
void MetricsThread(int listenFd, int wakeFd) {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a stop wins over waiting clients. The byte is never read,
        // since the thread ends here.
        if (p[1].revents != 0) return;
        // The listening socket is non-blocking: if the client has gone since poll, this fails at
        // once instead of blocking where the wake pipe would go unseen.
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the next poll tells whether the socket still serves
        Serve(fd);
        close(fd);
    }
}

// "a.b.c.d:port" with a port 1..65535.
bool ParseAddress(const std::string& text, sockaddr_in* out) {
    size_t colon = text.rfind(':');
    // Requires one to five characters after the last colon, which keeps the sum below within 99999
    // and so free of overflow.
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return false;
    int port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + (text[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

}  // namespace

std::string RenderMetrics() {
    metrics::Counters& c = metrics::Get();
    std::string out;
    out.reserve(8192);

    static const char* const kOutcomeNames[metrics::kOutcomes] = {
        "succeeded", "failed", "auth_failed", "network_failed", "denied", "rejected"};
    Family(&out, "sentryd_connections_total", "counter",
           "Connections ended, by SOCKS command and result (rejected: refused before the "
           "negotiation: banned, wrong route, no version byte, no valid load balancer header).");
    std::set<std::string> used;
    for (int command = 0; command < 256; ++command) {
        bool any = false;
        for (const auto& n : c.connections[command]) any = any || Load(n) != 0;
        // These commands are listed even at zero, so their series exist from the first page on;
        // others appear once one of their counters is nonzero.
        bool builtin = command <= 3 || command == 128 || command == 129;
        if (!any && !builtin) continue;
        std::string name = command == 0 ? "none"
                                        : EntryName(core::HandlerKind::kCommand, command,
                                                    std::to_string(command).c_str(), &used);
        for (int o = 0; o < metrics::kOutcomes; ++o) {
            Sample(&out, "sentryd_connections_total",
                   "command=\"" + name + "\",result=\"" + kOutcomeNames[o] + "\"",
                   Load(c.connections[command][o]));
        }
    }

    Family(&out, "sentryd_active_connections", "gauge",
           "Connections being served, from their thread's start to their clean-up.");
    Sample(&out, "sentryd_active_connections", "", Level(c.activeConnections));
    Family(&out, "sentryd_active_tunnels", "gauge", "Connections relaying data.");
    Sample(&out, "sentryd_active_tunnels", "", Level(c.activeTunnels));

    Family(&out, "sentryd_relayed_bytes_total", "counter",
           "Bytes relayed by ended connections: in, from the destination side to the client; "
           "out, from the client to the destination side.");
    Sample(&out, "sentryd_relayed_bytes_total", "direction=\"in\"", Load(c.bytesIn));
    Sample(&out, "sentryd_relayed_bytes_total", "direction=\"out\"", Load(c.bytesOut));

    Family(&out, "sentryd_authentications_total", "counter",
           "Authentication negotiations, by method (none: no acceptable method) and result.");
    // Methods use a label of their own, so a name already given to a command may appear again
    // here.
    used.clear();
    for (int method = 0; method < 256; ++method) {
        uint64_t ok = Load(c.authSucceeded[method]), failed = Load(c.authFailed[method]);
        // Method 0 is always listed, which leaves the family with samples before any negotiation
        // has been counted.
        if (ok == 0 && failed == 0 && method != 0) continue;
        std::string name = method == 255 ? "none"
                                         : EntryName(core::HandlerKind::kServerMethod, method,
                                                     std::to_string(method).c_str(), &used);
        Sample(&out, "sentryd_authentications_total",
               "method=\"" + name + "\",result=\"succeeded\"", ok);
        Sample(&out, "sentryd_authentications_total", "method=\"" + name + "\",result=\"failed\"",
               failed);
    }

    static const char* const kRefusalNames[metrics::kRefusals] = {"ban", "wrong_route", "access"};
    Family(&out, "sentryd_rule_refusals_total", "counter",
           "Clients refused by the policy: ban (a ban line or no auth line), wrong_route (the "
           "route check), access (a deny line or no permit line).");
    for (int r = 0; r < metrics::kRefusals; ++r) {
        Sample(&out, "sentryd_rule_refusals_total",
               std::string("rule=\"") + kRefusalNames[r] + "\"", Load(c.refusals[r]));
    }

    // The counters without labels.
    const struct {
        const char* name;
        const std::atomic<uint64_t>& counter;
        const char* help;
    } plain[] = {
        {"sentryd_policy_reloads_total", c.reloads, "Reconfigure requests read."},
        {"sentryd_policy_reloads_failed_total", c.reloadsFailed,
         "Reconfigures that kept the settings and policy in force, or found errors in the file."},
        {"sentryd_monitor_records_dropped_total", c.monitorDropped,
         "Monitor records lost while a monitor listened (queue full, late, refused)."},
        {"sentryd_accept_failures_total", c.acceptFailures,
         "Failed accepts of the listening socket (descriptors, memory, listener errors)."},
        {"sentryd_connections_over_limit_total", c.overLimit,
         "Connections closed at once because every connection slot was taken."},
    };
    for (const auto& p : plain) {
        Family(&out, p.name, "counter", p.help);
        Sample(&out, p.name, "", Load(p.counter));
    }

    Family(&out, "sentryd_setup_duration_seconds", "histogram",
           "Time from a connection's thread start to its relay: negotiation, policy, "
           "destination connect and reply.");
    uint64_t cumulative = 0;
    for (size_t b = 0; b < metrics::kSetupBuckets; ++b) {
        // Buckets are stored separately but shown as running totals: counts 3, 2 and 1 come out as
        // 3, 5 and 6. The last bucket has no upper bound and is labelled +Inf.
        cumulative += Load(c.setupBuckets[b]);
        std::string le = b + 1 < metrics::kSetupBuckets ? Bound(metrics::kSetupBounds[b]) : "+Inf";
        Sample(&out, "sentryd_setup_duration_seconds_bucket", "le=\"" + le + "\"", cumulative);
    }
    char sum[64];
    // Written directly because Sample takes whole numbers only; 1500000 microseconds become
    // 1.500000.
    std::snprintf(sum, sizeof sum, "sentryd_setup_duration_seconds_sum %.6f\n",
                  double(Load(c.setupMicros)) / 1e6);
    out += sum;
    // Uses the running total rather than a counter of its own, so the count equals the +Inf bucket
    // even while connections are being counted.
    Sample(&out, "sentryd_setup_duration_seconds_count", "", cumulative);
    return out;
}

bool StartMetricsServer(const std::string& address, int socksPort) {
    // An empty address means no metrics are wanted, which counts as success.
    if (address.empty()) return true;
    sockaddr_in where{};
    if (!ParseAddress(address, &where)) {
        Log(msg::kMetricsBadAddress, address.c_str());
        return false;
    }
    // Only the ports are compared, whatever the host address; socksPort is in host order.
    if (ntohs(where.sin_port) == socksPort) {
        Log(msg::kMetricsSocksPort, address.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(gLock);
    // A second start leaves the running server as it is, even if the address differs.
    if (gListenFd >= 0) return true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    int wake[2] = {-1, -1};
    // The steps stop at the first failure. The pipe comes last, so when any step fails only the
    // socket is left to close.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0 ||
        pipe2(wake, O_CLOEXEC) != 0) {
        Log(msg::kMetricsCannotServe, address.c_str());
        if (fd >= 0) close(fd);
        return false;
    }
    try {
        gThread = std::thread(MetricsThread, fd, wake[0]);
    } catch (const std::system_error&) {
        Log(msg::kMetricsCannotServe, address.c_str());
        close(fd);
        close(wake[0]);
        close(wake[1]);
        return false;
    }
    // Set only once the thread exists, so StopMetricsServer never joins a thread that was not
    // started.
    gListenFd = fd;
    gWake[0] = wake[0];
    gWake[1] = wake[1];
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    gPort.store(ntohs(bound.sin_port));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
    Log(msg::kMetricsServing, text, int(ntohs(bound.sin_port)));
    return true;
}

void StopMetricsServer() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gListenFd < 0) return;
    char byte = 0;
    // Repeated after a signal, since without the byte the join below could wait forever.
    while (write(gWake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined before the closes, so the thread cannot use a descriptor number that has been closed
    // and reused. Holding gLock here cannot deadlock, as the thread never takes it. An exchange in
    // progress is finished first.
    gThread.join();
    close(gListenFd);
    close(gWake[0]);
    close(gWake[1]);
    gListenFd = gWake[0] = gWake[1] = -1;
    gPort.store(-1);
}

int MetricsPort() {
    return gPort.load();
}

}  // namespace sentryd
