// Negotiation, the method runner, the upstream-side wire routines and the relay handlers, over
// socketpair()s with a scripted peer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/flow.h"
#include "server/core/io.h"
#include "server/core/negotiate.h"
#include "server/core/pipeline.h"
#include "server/core/socks_codec.h"
#include "server/core/socks_wire.h"
#include "server/core/types/handler_table.h"
#include "tests/core/harness.h"

using core::AsHandler;
using core::ConnectionInfo;
using core::Credentials;
using core::FlowRecv;
using core::FlowSend;
using core::FlowWatch;
using core::HandlerKind;
using core::Handlers;
using core::HandlerTable;
using core::IoContext;
using core::IoDescriptor;
using core::IoPrepare;
using core::IoRelease;
using core::kCredentialsUserName;
using core::kDirEither;
using core::kDirToServer;
using core::kHandlerMayEncapsulate;
using core::kPipelineAuthFailed;
using core::kServerSide;
using core::lsHandleAuthentication;
using core::lsProtoExchg;
using core::lsReadResponse;
using core::NetAddress;
using core::NetAddressPort;
using core::RegisterBuiltinHandlers;
using core::RelayBuffer;
using core::SetMethodBudget;
using core::Socks4Negotiate;
using core::Socks5Negotiate;

namespace {

using coretest::Bytes;
using coretest::Hex;
using coretest::RecvUpTo;
using coretest::SendAll;

// Each test runs one end of a socketpair through io_ while the test, or a thread it starts, plays
// the other side from a script. conn_ collects what a negotiation finds out, and log_ the
// messages.
class WireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetEvaluator(core::PermitAllEvaluator());
        RegisterBuiltinHandlers();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        IoPrepare(&io_);
        io_.socket = fds_[0];
        // Clearing by bytes requires ConnectionInfo to stay plain data. It also gives empty names
        // and zero numbers to compare against.
        std::memset(&conn_, 0, sizeof conn_);
    }
    void TearDown() override {
        IoRelease(&io_);
        close(fds_[1]);
        // The method budget and the handler tables outlive a test, so both are set up again for
        // the next one.
        SetMethodBudget(30);
        RegisterBuiltinHandlers();
    }
    int Peer() const { return fds_[1]; }

    int fds_[2] = {-1, -1};
    IoContext io_;
    ConnectionInfo conn_;
    coretest::LogCapture log_;
};

// Succeeds at once without exchanging any bytes. The name it leaves in the credentials is expected
// in conn_.userName.
int MethodTwo(void*, IoContext*, int*, double*, Credentials* c, int, void* const*) {
    std::strcpy(c->name, "m2user");
    return 0;
}

TEST_F(WireTest, MethodIsChosenInThePolicysOrder) {
    Handlers(HandlerKind::kServerMethod).Register(2, "two", nullptr, 0, AsHandler(MethodTwo));
    // An offer is the version, a count and that many method numbers. In the first case 9, 0 and 2
    // are offered under an empty policy: 9 has no handler, so 0 is taken before 2. In the second,
    // policy {2, 0} picks 2 although the client names 0 first.
    const struct {
        const char* name;
        std::vector<int> policy;
        std::string offer;
        int method;
        int result;
    } cases[] = {
        {"any method: first offered that exists", {}, Bytes({5, 3, 9, 0, 2}), 0, 0},
        {"policy order wins over the client's", {2, 0}, Bytes({5, 2, 0, 2}), 2, 0},
        {"nothing acceptable", {1}, Bytes({5, 2, 0, 2}), 255, kPipelineAuthFailed},
        {"only unknown methods", {}, Bytes({5, 1, 9}), 255, kPipelineAuthFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&conn_, 0, sizeof conn_);
        policy::MethodList list;
        list.numbers = c.policy;
        SendAll(Peer(), c.offer + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
        double budget = 10;
        EXPECT_EQ(Socks5Negotiate(&conn_, &io_, list, &budget), c.result);
        EXPECT_EQ(Hex(RecvUpTo(Peer(), 2)), Hex(Bytes({5, c.method})));
        EXPECT_EQ(conn_.authMethod, c.method);
        if (c.result == 0) {
            EXPECT_EQ(conn_.command, 1);
            EXPECT_EQ(NetAddressPort(conn_.destAddress), 80);
            EXPECT_STREQ(conn_.userName, c.method == 2 ? "m2user" : "");
        } else {
            // After a refusal the request is still unread, and the next case would take it for its
            // offer. MSG_DONTWAIT avoids blocking if nothing is there.
            char drain[64];
            recv(io_.socket, drain, sizeof drain, MSG_DONTWAIT);
        }
    }
}

TEST_F(WireTest, Version4RefusesWhenNullIsNotAllowed) {
    policy::MethodList list;
    list.numbers = {2};
    double budget = 10;
    // Version 4 has no method offer, so a policy without method 0 rules it out. The peer has sent
    // nothing, which means the refusal must come before any request is read.
    EXPECT_EQ(Socks4Negotiate(&conn_, &io_, list, &budget), kPipelineAuthFailed);
    EXPECT_EQ(Hex(RecvUpTo(Peer(), 8)), Hex(Bytes({0, 0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
}

// Method handlers for the runner.
int calls = 0;
// A positive result asks the runner for another call, so this handler never finishes by itself.
int AlwaysAgain(void*, IoContext*, int*, double*, Credentials*, int, void* const*) {
    ++calls;
    return 1;
}
// The state value lives with the runner and survives between calls: the first call sets it to 1
// and asks to be called again, the second reads the byte and finishes.
int ReadThenDone(void*, IoContext* io, int* state, double*, Credentials*, int, void* const*) {
    ++calls;
    if (*state == 0) {
        *state = 1;
        return 3;
    }
    char c;
    return recv(io->socket, &c, 1, 0) == 1 ? 0 : -1;
}
int IoError(void*, IoContext*, int*, double*, Credentials*, int, void* const*) {
    return -2;
}
int releases = 0;
void Release(void*) {
    ++releases;
}
// Only the presence of this hook is checked; no data is sent through it.
int Encode(IoDescriptor*, IoDescriptor*, int, void*) {
    return 0;
}
// Puts its hooks straight into the connection's context and then reports success, so it is up to
// the runner to accept or undo them.
int Installs(void*, IoContext* io, int*, double*, Credentials* c, int, void* const*) {
    io->encapsulate = Encode;
    io->release = Release;
    std::strcpy(c->name, "sealed");
    return 0;
}
int NamedByHandler(int op, char* userName, void*) {
    if (op == kCredentialsUserName) std::strcpy(userName, "from-handler");
    return 0;
}
// Supplies a plain name and a handler that gives another one, to show which of the two ends up in
// conn_.
int WithCredentialsHandler(void*, IoContext*, int*, double*, Credentials* c, int, void* const*) {
    std::strcpy(c->name, "raw");
    c->handler = NamedByHandler;
    return 0;
}

TEST_F(WireTest, MethodRunnerSpendsItsBudgetByTheClock) {
    HandlerTable& t = Handlers(HandlerKind::kServerMethod);
    t.Register(10, "again", nullptr, 0, AsHandler(AlwaysAgain));
    SetMethodBudget(0.3);
    calls = 0;
    // The socket is always writable: a handler that keeps asking must still run out of time.
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 10, kServerSide), -1);
    // More than one call proves that time ran out while the handler was being repeated, not that
    // the first request was refused.
    EXPECT_GT(calls, 1);

    t.Register(11, "read", nullptr, 0, AsHandler(ReadThenDone));
    // The earlier 0.3 is replaced by a budget well above the 30 ms the peer takes to answer.
    SetMethodBudget(10);
    calls = 0;
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        SendAll(Peer(), "r");
    });
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 11, kServerSide), 0);
    later.join();
    // One call to ask and one to read the byte.
    EXPECT_EQ(calls, 2);

    t.Register(12, "broken", nullptr, 0, AsHandler(IoError));
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 12, kServerSide), -1);
    EXPECT_TRUE(log_.Has(msg::kMethodIoError.id));
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 99, kServerSide), -1);  // unknown method
}

TEST_F(WireTest, EncapsulationNeedsTheMethodsPermission) {
    HandlerTable& t = Handlers(HandlerKind::kServerMethod);
    t.Register(20, "sealer", nullptr, 0, AsHandler(Installs));
    releases = 0;
    // The handler itself reports success, but method 20 is registered without
    // kHandlerMayEncapsulate. The runner therefore fails it, calls its release hook once and
    // removes the encapsulation.
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 20, kServerSide), -1);
    EXPECT_TRUE(log_.Has(msg::kMethodNoBulkEncoding.id));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(io_.encapsulate, nullptr);

    t.Register(21, "sealer-ok", nullptr, kHandlerMayEncapsulate, AsHandler(Installs));
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 21, kServerSide), 0);
    EXPECT_NE(io_.encapsulate, nullptr);
    EXPECT_STREQ(conn_.userName, "sealed");
    // The hook is taken out by hand so that the next method, which lacks the permission, starts on
    // a plain connection.
    io_.encapsulate = nullptr;

    t.Register(22, "creds", nullptr, 0, AsHandler(WithCredentialsHandler));
    EXPECT_EQ(lsHandleAuthentication(&io_, &conn_, 22, kServerSide), 0);
    // The name given by the credentials handler wins over "raw" in the name field.
    EXPECT_STREQ(conn_.userName, "from-handler");
}

TEST_F(WireTest, RepliesAreJudgedByTheirCodes) {
    // error is compared only when the call fails, and logged is a message id, with 0 for no check.
    // A version 5 reply with address type 4 fails even though its code says success, and an
    // unsupported version fails with no reply sent at all.
    const struct {
        int version;
        std::string reply;
        int result;
        int error;
        int logged;
    } cases[] = {
        {5, Bytes({5, socks::kReplySucceeded, 0, 1, 1, 2, 3, 4, 0, 9}), 0, 0, 3123},
        {5, Bytes({5, socks::kReplyGeneralFailure, 0, 1, 0, 0, 0, 0, 0, 0}), -1, ECONNREFUSED,
         3121},
        {5, Bytes({5, socks::kReplyNetUnreachable, 0, 1, 0, 0, 0, 0, 0, 0}), -1, ENETUNREACH, 3117},
        {5, Bytes({5, socks::kReplyHostUnreachable, 0, 1, 0, 0, 0, 0, 0, 0}), -1, EHOSTUNREACH,
         3118},
        {5, Bytes({5, socks::kReplyTimedOut, 0, 1, 0, 0, 0, 0, 0, 0}), -1, ETIMEDOUT, 3115},
        {5, Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), -1, ECONNREFUSED, 3124},
        {5, Bytes({5, 0, 0, 4, 0}), -1, ECONNREFUSED, 3099},
        {4, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0, 0, 0},
        {4, Bytes({4, socks::kSocks4Granted, 0, 1, 1, 2, 3, 4}), 0, 0, 0},
        {4, Bytes({0, socks::kSocks4NoIdentd, 0, 0, 0, 0, 0, 0}), -1, ECONNREFUSED, 3112},
        {4, Bytes({0, 94, 0, 0, 0, 0, 0, 0}), -1, ECONNREFUSED, 3114},
        {3, "", -1, ECONNREFUSED, 3105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.reply));
        // The cases share one socket, so bytes that one of them leaves unread would be taken as
        // the start of the next reply.
        SendAll(Peer(), c.reply);
        NetAddress a{};
        uint8_t code = 0xEE, flags = 0;
        // Several neighbouring cases expect the same error, so a value left from the one before
        // must not pass for a new one.
        errno = 0;
        EXPECT_EQ(lsReadResponse(io_.socket, &io_, &a, c.version, &code, &flags), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.logged) {
            EXPECT_TRUE(log_.Has(c.logged));
        }
    }
}

TEST_F(WireTest, UpstreamExchangeOffersMethodsThenRequests) {
    NetAddress dest{};
    // The port is passed in network byte order.
    dest.SetName("example.org", 11, htons(443));
    conn_.nextProxyVersion = 5;
    conn_.command = 1;
    IoContext up;
    std::thread server([this] {
        EXPECT_EQ(Hex(RecvUpTo(Peer(), 3)), Hex(Bytes({5, 1, 0})));
        SendAll(Peer(), Bytes({5, 0}));
        // The name is preceded by its length, 11, and followed by the port: 443 is 0x01BB, sent as
        // 1 and 0xBB.
        std::string want = Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({1, 0xBB});
        EXPECT_EQ(Hex(RecvUpTo(Peer(), want.size())), Hex(want));
    });
    // The scripted server never answers the request, so the exchange must return once it is sent.
    // Reading the reply is left to lsReadResponse.
    EXPECT_EQ(lsProtoExchg(io_.socket, &up, &dest, &conn_), 0);
    server.join();

    // A version-4 server answering the offer.
    std::thread old([this] {
        RecvUpTo(Peer(), 3);
        // The first byte says version 4 where the answer to a version 5 offer should say 5, and
        // this must fail the exchange.
        SendAll(Peer(), Bytes({4, 91}));
    });
    EXPECT_EQ(lsProtoExchg(io_.socket, &up, &dest, &conn_), -1);
    old.join();
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(log_.Has(msg::kExchangeSocks5ToSocks4.id));

    // Version 4 upstream: one request with the user id.
    conn_.nextProxyVersion = 4;
    std::strcpy(conn_.credentials.name, "alice");
    dest.SetInet(htonl(0x0A000001), htons(80));
    // Version 4 has no offer to wait for, so no server thread is needed and the request can be
    // read afterwards. It has 8 fixed bytes, "alice" and a closing zero, 14 in all.
    EXPECT_EQ(lsProtoExchg(io_.socket, &up, &dest, &conn_), 0);
    EXPECT_EQ(Hex(RecvUpTo(Peer(), 14)),
              Hex(Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + std::string(1, '\0')));
}

TEST_F(WireTest, RelayReadsInBufferSizedCyclesAndRefusesBadDirections) {
    core::CoreSettings s;
    // With 4096 bytes per cycle, 10000 bytes need at least three: 4096 + 4096 + 1808.
    s.bufferSize = 4096;
    core::SetPermitAllSettings(s);
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    IoContext dest;
    IoPrepare(&dest);
    dest.socket = other[0];
    SendAll(Peer(), std::string(10000, 'b'));
    RelayBuffer buffer{};
    FlowWatch watch{};
    size_t total = 0;
    int cycles = 0;
    // The limit of ten cycles ends the test if the relay stops making useful progress.
    while (total < 10000 && cycles < 10) {
        buffer.length = 0;
        // FlowRecv reads and writes this value: it goes in as either side and comes back naming
        // the way the data flows. Only the io_ side has data, so it must be kDirToServer.
        int direction = kDirEither;
        int n = FlowRecv(&watch, &io_, &dest, &buffer, &direction);
        ASSERT_GT(n, 0);
        EXPECT_LE(n, 4096);
        EXPECT_EQ(direction, kDirToServer);
        EXPECT_EQ(FlowSend(&io_, &dest, &buffer, direction), n);
        // A complete send empties the buffer but keeps its storage for the next cycle.
        EXPECT_EQ(buffer.length, 0u);
        total += size_t(n);
        ++cycles;
    }
    EXPECT_EQ(total, 10000u);
    EXPECT_GE(cycles, 3);
    EXPECT_EQ(buffer.capacity, 4096u);
    EXPECT_EQ(RecvUpTo(other[1], 10000), std::string(10000, 'b'));

    // One byte is marked as waiting, so the failure comes from direction 0 and not from having
    // nothing to send.
    buffer.length = 1;
    EXPECT_EQ(FlowSend(&io_, &dest, &buffer, 0), -1);
    EXPECT_TRUE(log_.Has(msg::kFlowSendBadDirection.id));
    // The relay calls leave the storage to the owner of the RelayBuffer, so the test frees it.
    std::free(buffer.data);
    IoRelease(&dest);
    close(other[1]);
    // These settings outlast the test, so the defaults are put back for the tests that follow.
    core::SetPermitAllSettings(core::CoreSettings{});
}

}  // namespace
