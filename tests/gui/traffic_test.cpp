// The traffic window, offscreen: frames recorded as the server encodes them, sent over the
// window's own socket as the server sends them (one connection per frame), at 1,000 open
// connections; what it says when nothing is sending; and one connection through a real
// sentryd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "admin/gui/shell/strings.h"
#include "admin/gui/traffic/traffic_window.h"
#include "monitor_client/channel_name.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace guitest {
namespace {

using monitorview::Clock;
using ruleadm::CTrafficModel;
using ruleadm::CTrafficWindow;
using ruleadm::FormatStr;
using ruleadm::LoadStr;
namespace str = ruleadm::str;

void CopyText(char* to, size_t size, const std::string& text) {
    std::strncpy(to, text.c_str(), size - 1);
}

// A record of connection `id` as the server would fill it.
monitor::MonitorRecord Record(uint32_t id, uint32_t flags, uint32_t in, uint32_t out) {
    monitor::MonitorRecord r{};
    r.processId = 4242;
    r.threadHandle = id;
    r.sequence = 1;
    r.flags = flags;
    r.startTime = static_cast<uint32_t>(std::time(nullptr)) - 5;
    r.bytesIn = in;
    r.bytesOut = out;
    r.command = 1;
    CopyText(r.clientHostName, sizeof r.clientHostName, "client-" + std::to_string(id));
    CopyText(r.destinationHostName, sizeof r.destinationHostName,
             "dest-" + std::to_string(id) + ".example");
    CopyText(r.destinationService, sizeof r.destinationService, "80");
    CopyText(r.userName, sizeof r.userName, "user" + std::to_string(id % 10));
    if (flags & monitor::kMonFailure) {
        r.failureFlag = 1;
        CopyText(r.failureText, sizeof r.failureText, "connection refused");
    }
    return r;
}

// Sends bytes as one monitor connection, the way the server's writer does.
bool SendFrame(const std::string& path, const uint8_t* bytes, size_t size) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

bool Send(const std::string& path, const monitor::MonitorRecord& r) {
    uint8_t frame[monitor::kFrameMax];
    return SendFrame(path, frame, monitor::MonMsgEncodeFrame(r, frame));
}

class TrafficTest : public ::testing::Test {
  protected:
    // Ticks the window until `done` holds (bounded).
    bool TickUntil(CTrafficWindow& w, const std::function<bool()>& done) {
        return testsupport::Eventually([&] {
            w.Tick();
            return done();
        });
    }
    QString Cell(CTrafficWindow& w, int row, int column) {
        return w.View()->index(row, column).data().toString();
    }

    testsupport::TempEnvironment env;
    std::string sockPath = env.RunDir() + "/mon.sock";
};

TEST_F(TrafficTest, AThousandConnectionsLiveSortedFilteredAndEnded) {
    CTrafficWindow w;
    ASSERT_TRUE(w.Listen(QString::fromStdString(sockPath))) << w.StatusText().toStdString();
    EXPECT_EQ(w.StatusText(), FormatStr(str::kTrafficWaiting, {QString::fromStdString(sockPath),
                                                               QString::number(geteuid())}));
    constexpr uint32_t kConnections = 1000;
    for (uint32_t id = 0; id < kConnections; ++id)
        ASSERT_TRUE(Send(sockPath, Record(id, monitor::kMonStart, 0, 0)));
    // Updates, paced by the server in real life: here every connection moves bytes once.
    for (uint32_t id = 0; id < kConnections; ++id)
        ASSERT_TRUE(Send(sockPath, Record(id, monitor::kMonUpdate, id * 100, id)));
    ASSERT_TRUE(TickUntil(w, [&] {
        return w.Model()->rowCount() == int(kConnections) &&
               w.Model()->index(999, CTrafficModel::kIn).data(Qt::UserRole).toULongLong() == 99900;
    })) << w.Model()->rowCount();
    EXPECT_EQ(w.StatusText(),
              FormatStr(str::kTrafficReceiving, {QString::fromStdString(sockPath)}));
    EXPECT_EQ(w.CountsText(),
              FormatStr(str::kTrafficCounts, {"1000", "0", "0"}));  // nothing refused either

    // Sorted by bytes in, largest first; the rows read as the table shows them.
    w.Table()->sortByColumn(CTrafficModel::kIn, Qt::DescendingOrder);
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kClient), "client-999");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kDestination), "dest-999.example:80");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kUser), "user9");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kCommand), "connect");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kIn), "97.6K");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kState), LoadStr(str::kTrafficLive));
    EXPECT_EQ(Cell(w, 999, CTrafficModel::kIn), "0");
    // The filter matches any column, in any case.
    w.FilterBox()->setText("DEST-99");
    EXPECT_EQ(w.View()->rowCount(), 11);  // dest-99, dest-990 ... dest-999
    w.FilterBox()->clear();

    // Ten end, one fails; with "keep" at 0 they go at the next tick, the counts stay.
    for (uint32_t id = 0; id < 10; ++id)
        ASSERT_TRUE(Send(sockPath, Record(id, monitor::kMonEnd, id * 100, id)));
    ASSERT_TRUE(Send(sockPath, Record(10, monitor::kMonFailure, 0, 0)));
    ASSERT_TRUE(TickUntil(w, [&] { return w.EndedCount() == 10 && w.RefusedCount() == 1; }));
    w.FilterBox()->setText("client-10");
    ASSERT_GE(w.View()->rowCount(), 1);
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kState),
              FormatStr(str::kTrafficFailed, {"connection refused"}));
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kRate), "-");
    w.FilterBox()->clear();
    EXPECT_EQ(w.Model()->rowCount(), int(kConnections));
    w.KeepBox()->setValue(0);
    w.TickAt(Clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(w.Model()->rowCount(), int(kConnections) - 11);
    EXPECT_EQ(w.CountsText(), FormatStr(str::kTrafficCounts, {"989", "10", "1"}));
}

// An IPv6 connection's frame, sent as the server encodes it, gives a row with its endpoints in
// brackets; an IPv4 row beside it reads as before, and the filter finds either.
TEST_F(TrafficTest, AnInet6RowBesideAnInet4One) {
    CTrafficWindow w;
    ASSERT_TRUE(w.Listen(QString::fromStdString(sockPath))) << w.StatusText().toStdString();
    auto withAddresses = [](uint32_t id, const core::NetAddress& client,
                            const core::NetAddress& dest) {
        monitor::MonitorRecord r = Record(id, monitor::kMonStart, 0, 0);
        r.clientHostName[0] = r.destinationHostName[0] = r.destinationService[0] = '\0';
        std::memcpy(r.clientAddress, &client, sizeof client);
        std::memcpy(r.destinationAddress, &dest, sizeof dest);
        return r;
    };
    using testsupport::IpEndpoint;
    const core::NetAddress client6 = IpEndpoint("2001:db8::1", 40000);
    const core::NetAddress dest6 = IpEndpoint("2001:db8::80", 443);
    const core::NetAddress client4 = IpEndpoint("127.0.0.1", 40001);
    const core::NetAddress dest4 = IpEndpoint("127.0.0.2", 80);
    ASSERT_TRUE(Send(sockPath, withAddresses(1, client6, dest6)));
    ASSERT_TRUE(Send(sockPath, withAddresses(2, client4, dest4)));
    ASSERT_TRUE(TickUntil(w, [&] { return w.Model()->rowCount() == 2; }));

    w.Table()->sortByColumn(CTrafficModel::kClient, Qt::AscendingOrder);
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kClient), "127.0.0.1:40001");
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kDestination), "127.0.0.2:80");
    EXPECT_EQ(Cell(w, 1, CTrafficModel::kClient), "[2001:db8::1]:40000");
    EXPECT_EQ(Cell(w, 1, CTrafficModel::kDestination), "[2001:db8::80]:443");
    EXPECT_EQ(Cell(w, 1, CTrafficModel::kUser), "user1");
    w.FilterBox()->setText("db8::80");
    ASSERT_EQ(w.View()->rowCount(), 1);
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kClient), "[2001:db8::1]:40000");
}

TEST_F(TrafficTest, ThroughputIsSampledOnceASecond) {
    const Clock::time_point t0 = Clock::now();  // the sampling starts with the window
    CTrafficWindow w;
    w.Apply({monitor::DecodedRecord{}}, t0);  // an empty start: counts from here
    monitor::DecodedRecord r;
    r.bytesIn = 3000;
    r.bytesOut = 1000;
    w.Apply({r}, t0);
    w.TickAt(t0 + std::chrono::milliseconds(500));
    EXPECT_TRUE(w.Graph()->Samples().empty());
    w.TickAt(t0 + std::chrono::seconds(2));
    ASSERT_EQ(w.Graph()->Samples().size(), 1u);
    EXPECT_NEAR(w.Graph()->Samples().back(), 2000.0, 100.0);  // 4000 bytes over about 2 s
    // A connection first seen with bytes already moved does not count them as a burst.
    monitor::DecodedRecord late;
    late.threadHandle = 7;
    late.bytesIn = 1u << 30;
    w.Apply({late}, t0 + std::chrono::seconds(3));
    w.TickAt(t0 + std::chrono::seconds(4));
    EXPECT_EQ(w.Graph()->Samples().back(), 0.0);
}

// What the window says when it cannot hear a server, so the user knows where to look.
TEST_F(TrafficTest, SaysWhyNothingArrives) {
    CTrafficWindow w;
    // No registry value.
    EXPECT_FALSE(w.Listen());
    EXPECT_EQ(w.StatusText(),
              FormatStr(str::kTrafficNoSocket, {monitor::kPipeNameValue, monitor::kMonitorKey}));
    // A directory that does not exist, and a path that is not a socket.
    const std::string missing = env.Root() + "/no/such/dir/mon.sock";
    EXPECT_FALSE(w.Listen(QString::fromStdString(missing)));
    EXPECT_TRUE(w.StatusText().contains("No such file or directory"))
        << w.StatusText().toStdString();
    const std::string file = env.WriteFile("plain", "x");
    EXPECT_FALSE(w.Listen(QString::fromStdString(file)));
    EXPECT_TRUE(w.StatusText().contains("is not a socket")) << w.StatusText().toStdString();
    // The registry's socket; a second listener on it is refused while the first listens.
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, sockPath), 0);
    ASSERT_TRUE(w.Listen());
    CTrafficWindow second;
    EXPECT_FALSE(second.Listen());
    EXPECT_TRUE(second.StatusText().contains("another monitor listens"));
    // A frame that is not one the server could send is counted and named, and changes nothing.
    const uint8_t junk[] = {0, 5, 1, 2, 3, 4, 5};
    ASSERT_TRUE(SendFrame(sockPath, junk, sizeof junk));
    ASSERT_TRUE(TickUntil(w, [&] { return w.CountsText().contains("malformed frame"); }));
    EXPECT_EQ(w.Model()->rowCount(), 0);
    // Closing the window frees the socket for the next listener.
    w.close();
    EXPECT_TRUE(second.Listen());
}

// One CONNECT through the real server, seen live and then ended.
TEST_F(TrafficTest, ARealServersConnectionFromStartToEnd) {
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, sockPath), 0);
    CTrafficWindow w;
    ASSERT_TRUE(w.Listen());
    testsupport::ServerProcess server(env);
    server.SetPolicy("auth 127.0.0.0/255.0.0.0 - -\npermit - c - - - -\n");
    ASSERT_TRUE(server.Start()) << server.Log();

    // A destination the kernel accepts for (its backlog), which is all a CONNECT needs.
    int dest = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dest, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(dest, 4), 0);
    socklen_t len = sizeof a;
    getsockname(dest, reinterpret_cast<sockaddr*>(&a), &len);
    const int destPort = ntohs(a.sin_port);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(uint16_t(server.Port()));
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
    const auto recvExactly = [&](size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{fd, POLLIN, 0};
            char buf[64];
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        return got;
    };
    ASSERT_EQ(send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL), 3);
    ASSERT_EQ(recvExactly(2), std::string("\x05\x00", 2)) << server.Log();
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += char(destPort >> 8);
    request += char(destPort & 0xff);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 10);
    const std::string reply = recvExactly(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0) << server.Log();
    ASSERT_EQ(send(fd, "hello traffic", 13, MSG_NOSIGNAL), 13);

    const QString destination = QStringLiteral("127.0.0.1:%1").arg(destPort);
    ASSERT_TRUE(TickUntil(w, [&] {
        return w.Model()->rowCount() == 1 &&
               w.Model()->index(0, CTrafficModel::kOut).data(Qt::UserRole).toULongLong() == 13;
    })) << server.Log();
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kDestination), destination);
    EXPECT_TRUE(Cell(w, 0, CTrafficModel::kClient).startsWith("127.0.0.1"));
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kState), LoadStr(str::kTrafficLive));
    EXPECT_EQ(w.StatusText(),
              FormatStr(str::kTrafficReceiving, {QString::fromStdString(sockPath)}));

    // Both sides go: the client closes, and closing the listener resets the destination's
    // side, which was never accepted.
    close(fd);
    close(dest);
    ASSERT_TRUE(TickUntil(w, [&] { return w.EndedCount() == 1; })) << server.Log();
    EXPECT_EQ(Cell(w, 0, CTrafficModel::kState), LoadStr(str::kTrafficDone));
}

}  // namespace
}  // namespace guitest
