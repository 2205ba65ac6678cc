// The real sentryd with sentryd-monitor and accounting: one CONNECT seen from start to end,
// its accounting record, the same with IPv6 on over both families, and a start-up that cannot
// open the accounting files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "server/monitor/mon_fifo.h"
#include "tests/monitor/program.h"
#include "tests/support/test_support.h"

namespace {

// Runs the real server with sentryd-monitor as a child beside it and checks what a relayed SOCKS5
// connection leaves in the monitor's JSON lines and in the accounting file. The small socket
// helpers form a blocking client that speaks the handshake byte by byte, and a one-connection echo
// destination supplies known byte counts. In the connection tests the order matters: the monitor
// must be listening before the server starts, the client must close before the end event can be
// read, and the accounting file is read after the server has stopped. The last test covers a
// start-up that fails on its accounting path.
bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Up to n bytes, waiting at most 10 s for each read.
std::string RecvUpTo(int fd, size_t n) {
    std::string out;
    // A timeout, a closed peer and an error all end the loop the same way and give a short string,
    // so callers check the size or the content of the result.
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        char buf[4096];
        // Never asks for more than is still missing, so bytes after the n wanted stay in the
        // socket for the next call. The handshake depends on this: 2 bytes, then the reply, then
        // the echoed text.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

// A loopback socket address of the family (127.0.0.1 or ::1) and port.
sockaddr_storage Loopback(int family, int port, socklen_t* length) {
    // sockaddr_storage is large enough for both families, and zeroing it clears the fields not set
    // below, such as the IPv6 scope and flow information.
    sockaddr_storage s{};
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        a->sin6_addr = in6addr_loopback;
        *length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *length = sizeof *a;
    }
    return s;
}

// Gives a connected blocking descriptor that the caller closes, or -1 with nothing left open.
int Connect(int port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_storage a = Loopback(family, port, &length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback echo destination serving one connection. Port() is 0 when it could not listen.
class EchoOnce {
  public:
    explicit EchoOnce(int family = AF_INET) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len;
        // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
        sockaddr_storage a = Loopback(family, 0, &len);
        // Leaving here keeps port_ at 0 and starts no thread, which is why the destructor asks
        // joinable() before it joins.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0) return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        // The socket is already listening when the thread starts, so a client may connect before
        // accept4 is reached and simply waits in the backlog.
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            // The limit of 20 s lets the destructor's join return even when no client ever
            // connects.
            if (poll(&p, 1, 20000) != 1) return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            for (;;) {
                // Asks for a single byte because RecvUpTo waits until it has the full count or
                // times out. A larger count would hold back a short message such as "hello" for 10
                // s before echoing it.
                std::string got = RecvUpTo(c, 1);
                if (got.empty() || !SendAll(c, got)) break;
            }
            close(c);
        });
    }
    ~EchoOnce() {
        // The join comes before the close, so the thread never polls or accepts on a descriptor
        // number that has been given back.
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The members depend on their order: server_ and both paths are made from env_, so env_ has to be
// declared first, and it is then destroyed last.
class MonitorServer : public ::testing::Test {
  protected:
    testsupport::TempEnvironment env_;
    testsupport::ServerProcess server_{env_};
    std::string socket_ = env_.RunDir() + "/mon.sock";
    std::string audit_ = env_.Root() + "/audit";
};

TEST_F(MonitorServer, OneConnectFromStartToEndInMonitorAndAccounting) {
    // The monitor gets no --socket argument here, so the path reaches it through this registry
    // value, which must be set before the program starts.
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, socket_), 0);
    monitortest::MonitorProgram program({"--json"});
    ASSERT_TRUE(monitortest::WaitForSocket(socket_));
    server_.SetPolicy("set SOCKS5_AUDIT_ROOT " + audit_ +
                      "\n"
                      "auth 127.0.0.0/255.0.0.0 - -\n"
                      "permit - c - - - -\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();

    EchoOnce echo;
    int fd = Connect(server_.Port());
    ASSERT_GE(fd, 0);
    // The SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The
    // explicit length 3 is needed because the text holds a zero byte, at which a plain C string
    // would end.
    ASSERT_TRUE(SendAll(fd, std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(RecvUpTo(fd, 2), std::string("\x05\x00", 2)) << server_.Log();
    // A SOCKS5 request: version 5, command 1 (connect), a reserved zero, address type 1 (IPv4) and
    // 127.0.0.1. The port follows with its high byte first: 40000 is 0x9c40 and goes out as 0x9c,
    // 0x40.
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += char(echo.Port() >> 8);
    request += char(echo.Port() & 0xff);
    ASSERT_TRUE(SendAll(fd, request));
    // The reply for an IPv4 address is 4 header bytes, 4 address bytes and 2 port bytes. Its
    // second byte is the result, 0 for success.
    std::string reply = RecvUpTo(fd, 10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0) << server_.Log();
    ASSERT_TRUE(SendAll(fd, "hello monitor"));
    EXPECT_EQ(RecvUpTo(fd, 13), "hello monitor");
    close(fd);

    // start, one update per relayed block (two blocks: out and back), end.
    std::string port = std::to_string(echo.Port());
    std::string line = program.Line();
    EXPECT_NE(line.find("\"event\":\"start\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"client\":\"127.0.0.1:"), std::string::npos) << line;
    std::string last;
    // Ten lines bound the loop in case no end event comes. An empty line means the wait ran out,
    // and after the break line holds the end event that the checks below examine.
    for (int i = 0; i < 10; ++i) {
        line = program.Line();
        if (line.empty() || line.find("\"event\":\"end\"") != std::string::npos) break;
        EXPECT_NE(line.find("\"event\":\"update\""), std::string::npos) << line;
        last = line;
    }
    EXPECT_NE(line.find("\"event\":\"end\""), std::string::npos) << line << server_.Log();
    // "hello monitor" has 13 characters, and the echo sends the same 13 back, so both directions
    // must count 13.
    EXPECT_NE(line.find("\"bytes_in\":13,\"bytes_out\":13"), std::string::npos) << line;
    EXPECT_NE(line.find("\"destination\":\"127.0.0.1:" + port + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"command\":1"), std::string::npos) << line;
    // last is filled by the loop only from lines before the end event, so this requires at least
    // one update in between.
    EXPECT_FALSE(last.empty());

    EXPECT_EQ(server_.Stop(), 0);
    std::string accounting = testsupport::ReadFile(audit_ + "/accounting");
    EXPECT_NE(accounting.find(" v5 connect 127.0.0.1:" + port + " 0 13 13 "), std::string::npos)
        << accounting;
}

// With IPv6 on, a client on ::1 asking for [::1]:port: the monitor shows both endpoints
// bracketed from start to end, and the accounting record names the destination the same way.
// An IPv4 client on the same dual-stack listener is shown as the IPv4 client it is.
TEST_F(MonitorServer, Inet6ConnectsInMonitorAndAccounting) {
    {
        // Tries a real bind to ::1, since an IPv6 socket can often be created where the loopback
        // address is not configured. If socket() itself fails, bind fails on the -1 and the test
        // is skipped just the same.
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length;
        sockaddr_storage a = Loopback(AF_INET6, 0, &length);
        const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&a), length) == 0;
        close(probe);
        if (!bound) GTEST_SKIP() << "::1 cannot be bound here";
    }
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, socket_), 0);
    monitortest::MonitorProgram program({"--json"});
    ASSERT_TRUE(monitortest::WaitForSocket(socket_));
    server_.SetDword("IPv6", 1);
    server_.SetPolicy("set SOCKS5_AUDIT_ROOT " + audit_ + "\nauth - - -\npermit - c - - - -\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();

    struct Case {
        int clientFamily, destinationFamily;
        const char* client;       // the start of the client's endpoint text
        const char* destination;  // the destination's host as the monitor shows it
    } cases[] = {
        {AF_INET6, AF_INET6, "[::1]:", "[::1]"},
        {AF_INET, AF_INET6, "127.0.0.1:", "[::1]"},
        {AF_INET6, AF_INET, "[::1]:", "127.0.0.1"},
    };
    std::vector<std::string> records;  // what each connection's accounting record holds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client + std::string(" to ") + c.destination);
        // An EchoOnce serves one connection, so each case needs its own, with its own port.
        EchoOnce echo(c.destinationFamily);
        int fd = Connect(server_.Port(), c.clientFamily);
        ASSERT_GE(fd, 0) << server_.Log();
        ASSERT_TRUE(SendAll(fd, std::string("\x05\x01\x00", 3)));
        ASSERT_EQ(RecvUpTo(fd, 2), std::string("\x05\x00", 2)) << server_.Log();
        // Address type 4 is followed by 16 address bytes, and fifteen zeros and a one make ::1.
        // Type 1 is followed by the four bytes of 127.0.0.1.
        std::string request =
            c.destinationFamily == AF_INET6
                ? std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + '\x01'
                : std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        request += char(echo.Port() >> 8);
        request += char(echo.Port() & 0xff);
        ASSERT_TRUE(SendAll(fd, request));
        // With an IPv6 address the reply is 4 + 16 + 2 = 22 bytes, with IPv4 4 + 4 + 2 = 10. It
        // has to be read whole, or its remaining bytes would come ahead of the echoed "hello".
        std::string reply = RecvUpTo(fd, c.destinationFamily == AF_INET6 ? 22 : 10);
        ASSERT_GE(reply.size(), 2u) << server_.Log();
        ASSERT_EQ(reply[1], 0) << server_.Log();
        ASSERT_TRUE(SendAll(fd, "hello"));
        EXPECT_EQ(RecvUpTo(fd, 5), "hello");
        close(fd);

        const std::string client = std::string("\"client\":\"") + c.client;
        const std::string destination =
            std::string(c.destination) + ":" + std::to_string(echo.Port());
        std::string line = program.Line();
        EXPECT_NE(line.find("\"event\":\"start\""), std::string::npos) << line;
        EXPECT_NE(line.find(client), std::string::npos) << line;
        // Skips the updates and stops at the end event. Reading up to there also leaves the output
        // ready for the next case, whose first line must be its own start.
        for (int i = 0; i < 10 && line.find("\"event\":\"end\"") == std::string::npos; ++i)
            line = program.Line();
        EXPECT_NE(line.find("\"event\":\"end\""), std::string::npos) << line << server_.Log();
        EXPECT_NE(line.find(client), std::string::npos) << line;
        EXPECT_NE(line.find("\"destination\":\"" + destination + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"bytes_in\":5,\"bytes_out\":5"), std::string::npos) << line;
        // The accounting text expected for this connection is kept until the server has stopped,
        // when the file is read once for all three cases.
        records.push_back(" v5 connect " + destination + " 0 5 5 ");
    }

    EXPECT_EQ(server_.Stop(), 0);
    std::string accounting = testsupport::ReadFile(audit_ + "/accounting");
    for (const std::string& record : records)
        EXPECT_NE(accounting.find(record), std::string::npos) << record << " in " << accounting;
}

TEST_F(MonitorServer, AccountingDirectoryThatIsAFileStopsTheStart) {
    // A regular file stands where the audit directory should be, so no accounting file can be
    // opened beneath it.
    std::string file = env_.WriteFile("audit-file", "not a directory\n");
    server_.SetPolicy("set SOCKS5_AUDIT_ROOT " + file + "\nauth - - -\n");
    // Start only has to return true here. The failure itself is looked for in the exit status and
    // in the log.
    ASSERT_TRUE(server_.Start({"debug"}, false));
    EXPECT_EQ(server_.WaitExit(), 255) << server_.Log();
    EXPECT_NE(server_.Log().find("1015"), std::string::npos) << server_.Log();
}

}  // namespace
