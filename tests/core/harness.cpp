/*
 * Runs proxies and small TCP servers inside the test process, records what is logged and gives
 * tests blocking socket helpers to act as clients. InProcessProxy and TcpServer share one shape:
 * the constructor listens on a port chosen by the system and starts an accept thread, which gives
 * each connection a worker thread. Their destructors shut the listener down, join the accept
 * thread and then join the workers, so a connection left open can hold up the end of a test. Log
 * records and proxy results arrive on other threads, so they are kept under a lock and the waiting
 * methods poll them.
 */
#include "tests/core/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "resources/server_messages.h"
#include "server/core/event_relay.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/pipeline.h"

namespace coretest {

namespace {

// Binds to port 0 and reads the chosen port back with LocalPort. A colon in the address selects
// IPv6. On failure *port is not written, so the owner's port stays 0.
int Listen(const char* address, int* port) {
    bool v6 = std::strchr(address, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t length = sizeof(sockaddr_in);
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a4->sin_addr);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) < 0 || listen(fd, 64) < 0) {
        close(fd);
        return -1;
    }
    *port = LocalPort(fd);
    return fd;
}

}  // namespace

LogCapture::LogCapture() {
    // A function-local static, so the log is opened once per process and later captures reuse the
    // handle.
    static uint32_t handle = ZqLogOpen(ServerCatalogue());
    core::SetLogHandle(handle);
    for (int c = 0; c < 3; ++c) {
        ZqLogSetDestination(c, 0);
        ZqLogSetVerbosity(c, 7);
    }
    // The callback runs on whichever thread logs, hence the lock.
    zqlog::SetTestSink([this](const zqlog::Record& r) {
        std::lock_guard<std::mutex> g(lock_);
        records_.push_back(r);
    });
}

LogCapture::~LogCapture() {
    // The callback holds this, so it is removed before the records and the lock are destroyed.
    zqlog::SetTestSink({});
}

// Goes through Count, which takes the lock; the mutex is not recursive, so neither this nor
// WaitFor may hold it.
bool LogCapture::Has(int id) const {
    return Count(id) > 0;
}

int LogCapture::Count(int id) const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& r : records_) n += r.id == id;
    return n;
}

std::string LogCapture::Text(int id) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& r : records_)
        if (r.id == id) return r.text;
    return "";
}

std::string LogCapture::Texts(int id) const {
    std::lock_guard<std::mutex> g(lock_);
    std::string all;
    for (const auto& r : records_)
        if (r.id == id) all += r.text + "\n";
    return all;
}

// Looks every 10 ms and once more after the last sleep, so a message logged during that sleep
// still counts. With a timeout of 0 it is a single check.
bool LogCapture::WaitFor(int id, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (Has(id)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Has(id);
}

// Handlers and relay loops come before the accept thread, because the first connection may need
// them at once.
InProcessProxy::InProcessProxy(bool relayLoops, const char* address) : relayLoops_(relayLoops) {
    core::RegisterBuiltinHandlers();
    if (relayLoops_) core::StartRelayLoops(2);
    listener_ = Listen(address, &port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call or a client that gave up does not end accepting; other
                // errors do, among them the one caused by the destructor's shutdown or by a
                // listener that failed to open.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, fd] {
                // The lambda captures nothing and gets the proxy through self. It takes the lock
                // itself because it may run on a thread other than this worker.
                core::ConnectionEnd end{[](void* self, int result) {
                                            auto* proxy = static_cast<InProcessProxy*>(self);
                                            std::lock_guard<std::mutex> g2(proxy->lock_);
                                            proxy->results_.push_back(result);
                                        },
                                        this};
                int r = core::ProxyDriver(fd, relayLoops_ ? &end : nullptr);
                // A handed-off connection is still running, so its result is left to the callback;
                // recording it here as well would count it twice.
                if (r != core::kPipelineHandedOff) end.done(this, r);
            });
        }
    });
}

InProcessProxy::~InProcessProxy() {
    // shutdown wakes the blocked accept4. The descriptor is closed after the join, so its number
    // cannot be reused while the accept thread still works with it.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    // Workers take the lock to store their results, so joining them while holding it would
    // deadlock. The threads are moved out first and joined unlocked.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(lock_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    // Stopped last, as a worker could hand over a tunnel until it was joined.
    if (relayLoops_) core::StopRelayLoops();
}

std::vector<int> InProcessProxy::Results() const {
    std::lock_guard<std::mutex> g(lock_);
    return results_;
}

bool InProcessProxy::WaitFinished(size_t count, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (Results().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Results().size() >= count;
}

TcpServer::TcpServer(std::function<void(int)> serve, const char* address)
    : serve_(std::move(serve)) {
    listener_ = Listen(address, &port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, fd] {
                // serve runs on several threads at once when connections overlap, and must leave
                // fd open: it is closed here, and a second close could hit a descriptor another
                // thread just got.
                serve_(fd);
                close(fd);
            });
        }
    });
}

TcpServer::~TcpServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    // Needs no lock: the accept thread, which alone adds workers, has ended.
    for (auto& t : workers_) t.join();
}

// A generator with a fixed seed gives the same page on each call, so a test can compare received
// bytes with a fresh one. The top byte is used because the low bits of such a generator repeat
// quickly; the first byte is 0xD3.
std::string TestPage() {
    std::string page(300 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : page) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return page;
}

void ServeTestPage(int fd) {
    std::string head;
    char buf[4096];
    // Searches all bytes so far, so a blank line split between two reads is found.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, size_t(n));
    }
    static const std::string response = TestResponse();
    SendAll(fd, response);
}

void ServeAnswerAfterEnd(int fd) {
    std::string got = RecvToEnd(fd);
    // Reversed, the answer starts with the last byte received: "abc" comes back as "cba".
    SendAll(fd, std::string(got.rbegin(), got.rend()));
    shutdown(fd, SHUT_WR);
}

std::string RecvToEnd(int fd, int timeoutMs) {
    // npos as the size means no limit, leaving end of stream, an error or the deadline to stop the
    // read.
    return RecvUpTo(fd, std::string::npos, timeoutMs);
}

std::string TestResponse() {
    std::string page = TestPage();
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page;
}

int ConnectLoopback(int port) {
    return ConnectFrom(nullptr, port);
}

int ConnectLoopback6(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool CanBindLoopback6() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The local port stays 0, so the system picks one; text that is not an IPv4 address fails
        // here.
        if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += size_t(r);
    }
    return true;
}

std::string RecvUpTo(int fd, size_t size, int timeoutMs) {
    std::string out;
    // One deadline covers all reads, so a peer that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // call.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

bool PeerClosesSilently(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    // Data makes this false and costs the stream one byte.
    return recv(fd, &c, 1, 0) <= 0;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(uint8_t(v)));
    return s;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    // unsigned char keeps 0xFF from widening to FFFFFFFF, which would not fit two digits, a space
    // and the NUL.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Works for IPv6 sockets too: getsockname cuts the address to the given size, and the port sits at
// the same offset in both structures.
int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace coretest
