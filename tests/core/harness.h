// Test harness of the core: a recording log sink, an in-process proxy that runs ProxyDriver
// for every connection to a loopback listener, and small socket helpers. Every wait is
// bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zqlog.h"

namespace coretest {

// Records every message (all categories at every level) while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    bool Has(int id) const;
    int Count(int id) const;
    // Text of the first message with `id`, or "".
    std::string Text(int id) const;
    // Texts of every message with `id`, one a line.
    std::string Texts(int id) const;
    // Waits (bounded) until a message with `id` was logged.
    bool WaitFor(int id, int timeoutMs = 10000) const;

  private:
    mutable std::mutex lock_;
    std::vector<zqlog::Record> records_;
};

// A loopback listener (127.0.0.1, or `address`, such as "::1"; port chosen by the system;
// Port() 0 when it cannot listen there) whose every connection runs
// ProxyDriver on its own thread. With `relayLoops`, two relay loops run and established
// tunnels go to them, as in the server. The destructor stops accepting and joins every
// thread (and ends the loops), so clients must have closed (or the relay timed out) by then.
class InProcessProxy {
  public:
    explicit InProcessProxy(bool relayLoops = false, const char* address = "127.0.0.1");
    ~InProcessProxy();
    int Port() const { return port_; }
    // Results returned by ProxyDriver so far, in completion order.
    std::vector<int> Results() const;
    // Waits (bounded) until `count` connections have finished.
    bool WaitFinished(size_t count, int timeoutMs = 20000) const;

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> results_;
    bool relayLoops_ = false;
};

// A loopback TCP server running `serve(fd)` for each accepted connection on its own thread;
// `address` is an IPv4 or IPv6 ("::1") loopback address.
class TcpServer {
  public:
    explicit TcpServer(std::function<void(int)> serve, const char* address = "127.0.0.1");
    ~TcpServer();
    int Port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::function<void(int)> serve_;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
};

// The page the HTTP test server serves: 300 KiB of every byte value.
std::string TestPage();
// The whole answer of the HTTP test server: status line, headers and TestPage().
std::string TestResponse();
// A minimal HTTP/1.0 server step: reads the request head, answers TestResponse(), returns.
void ServeTestPage(int fd);

// A destination for half-closing clients: takes everything until the client's end of stream,
// then answers it reversed and ends its own stream.
void ServeAnswerAfterEnd(int fd);
// Reads until the peer ends its stream (or timeoutMs passed); returns what came.
std::string RecvToEnd(int fd, int timeoutMs = 15000);

// Connects to 127.0.0.1:port (blocking), or -1.
int ConnectLoopback(int port);
// Connects to [::1]:port (blocking), or -1.
int ConnectLoopback6(int port);
// True when a socket can be bound to ::1 here (tests that need it skip otherwise).
bool CanBindLoopback6();
// Connects to 127.0.0.1:port from the loopback address `source` (any when null), or -1.
int ConnectFrom(const char* source, int port);
// Sends all of `bytes`; false on failure.
bool SendAll(int fd, const std::string& bytes);
// Reads until `size` bytes arrived, the peer closed or `timeoutMs` passed; returns what came.
std::string RecvUpTo(int fd, size_t size, int timeoutMs = 10000);
// True when the peer closes (recv returns 0 or an error) within timeoutMs without sending more.
bool PeerClosesSilently(int fd, int timeoutMs = 10000);
// Bytes from an initializer list.
std::string Bytes(std::initializer_list<int> values);
// Hex dump "05 01 00" for messages.
std::string Hex(const std::string& bytes);
// Local port of a socket (host order).
int LocalPort(int fd);

}  // namespace coretest
