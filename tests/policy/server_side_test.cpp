// The operations as the server calls them: over connection records, the published snapshot
// and the handler tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/zqlog.h"
#include "policy_test_util.h"
#include "resources/messages.h"
#include "server/core/types/connection_info.h"
#include "server/core/types/handler_table.h"
#include "server/policy/evaluate.h"
#include "server/policy/names.h"
#include "server/policy/policy.h"

using core::AsHandler;
using core::AuthorizationHandler;
using core::ConnectionInfo;
using core::CredentialsElement;
using core::HandlerKind;
using core::Handlers;
using core::kCredentialsUser;
using core::kFamilyInet;
using core::NetAddress;

namespace policytest {
namespace {

// Parses the text with a fresh TestRead, so no state carries over between policies. The check on
// the sink is non-fatal: a text that reports problems fails the test and prints itself, but the
// caller still receives whatever policy was produced.
std::shared_ptr<const Policy> Build(const char* text) {
    TestRead r;
    ReadResult result = r.Read(text);
    EXPECT_EQ(r.sink.Problems(), std::vector<std::string>{}) << text;
    return result.policy;
}

// Addr yields host byte order while the record holds network order, hence htonl and htons here and
// ntohl and ntohs wherever the tests read a record back.
ConnectionInfo MakeConnection(const char* client, const char* destination, int command) {
    ConnectionInfo conn;
    // Zeroing the whole record makes every field a test leaves alone a known empty value: host
    // names are empty strings and the credentials handler is null, which later tests depend on.
    std::memset(&conn, 0, sizeof conn);
    Address c = Addr(client), d = Addr(destination);
    conn.clientAddress.SetInet(htonl(c.inet), htons(c.port));
    if (d.IsName()) {
        conn.destAddress.SetName(d.name.data(), d.name.size(), htons(d.port));
    } else {
        conn.destAddress.SetInet(htonl(d.inet), htons(d.port));
    }
    conn.command = static_cast<uint8_t>(command);
    std::strcpy(conn.credentials.name, "alice");
    return conn;
}

// Restores the snapshot and the authorization table a test changed.
class ServerSideTest : public ::testing::Test {
  protected:
    // Taken when the fixture is constructed, before the test body publishes anything. The shared
    // pointer also keeps the earlier policy alive while others replace it.
    std::shared_ptr<const Policy> saved = CurrentPolicy();
    ~ServerSideTest() override {
        PublishPolicy(saved);
        Handlers(HandlerKind::kAuthorization).Clear();
    }
};

// A global, because the handler is a plain function registered with a null data pointer. It must
// be set before the first evaluation that calls the module.
std::shared_ptr<const Policy> g_next;
int PublishingModule(void*, ConnectionInfo*) {
    PublishPolicy(g_next);  // a reconfigure lands while this evaluation runs
    return 0;
}

TEST_F(ServerSideTest, AnEvaluationInProgressFinishesOnTheRulesItStartedWith) {
    std::shared_ptr<const Policy> old = Build("permit - c - - - -\n");
    g_next = Build("deny - - - - - -\n");
    // A weak pointer observes the old policy without owning it, so the test can tell when the last
    // owner lets go.
    std::weak_ptr<const Policy> oldWatch = old;
    PublishPolicy(old);
    // Drops the test's own reference. Otherwise it would keep the policy alive and the expiry
    // check below could not succeed. Once the module replaces the snapshot, the running evaluation
    // is what still holds the old rules.
    old.reset();
    Handlers(HandlerKind::kAuthorization)
        .Register(5, "swap", nullptr, 0, AsHandler<AuthorizationHandler>(PublishingModule));

    ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
    EXPECT_EQ(CheckAuthorization(&conn, 0), 0);   // decided by the old permit line
    EXPECT_TRUE(oldWatch.expired());              // released once that evaluation ended
    EXPECT_EQ(CheckAuthorization(&conn, 0), -1);  // later evaluations see the new rules
    // Keeps the global from owning a policy beyond this test. The published snapshot has its own
    // reference until the fixture replaces it.
    g_next.reset();
}

// A nonzero result from an authorization module refuses the request, which CheckAuthorization
// reports as -1. Zero, as in Permit, lets it through.
int Refuse(void*, ConnectionInfo*) {
    return 1;
}
int Permit(void*, ConnectionInfo*) {
    return 0;
}

TEST_F(ServerSideTest, OnlyTheHighestNumberedAuthorizationModuleIsAsked) {
    PublishPolicy(Build("permit - - - - - -\n"));
    ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
    // Baseline without modules: the permit line alone gives 0, so the -1 further down can come
    // only from a module.
    EXPECT_EQ(CheckAuthorization(&conn, 0), 0);
    Handlers(HandlerKind::kAuthorization)
        .Register(9, "refuser", nullptr, 0, AsHandler<AuthorizationHandler>(Refuse));
    // Registered later but with a lower number than the refuser. The refusal that follows shows
    // that 9 wins over 3 and that the order of registration does not matter.
    Handlers(HandlerKind::kAuthorization)
        .Register(3, "permitter", nullptr, 0, AsHandler<AuthorizationHandler>(Permit));
    EXPECT_EQ(CheckAuthorization(&conn, 0), -1);
    // Number 10 now outranks the refuser at 9. The result turns to 0 although the refuser is still
    // registered, so its answer is not combined with the permitter's.
    Handlers(HandlerKind::kAuthorization)
        .Register(10, "permitter2", nullptr, 0, AsHandler<AuthorizationHandler>(Permit));
    EXPECT_EQ(CheckAuthorization(&conn, 0), 0);
}

TEST_F(ServerSideTest, OperationsFillConnectionRecords) {
    PublishPolicy(
        Build("auth 10.0.0.0/255.0.0.0 - 0,2\n"
              "permit - - .corp.example - - -\n"
              "filter gzip - - - - - -\n"
              "sentryd - 80 10.0.0.9 1080, 10.0.0.10 1081\n"
              "route - - 10.0.0.1\n"));  // by address: no look-up of the machine's interfaces
    ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
    MethodList methods;
    EXPECT_EQ(CheckAuthentication(&conn, &methods), 0);
    EXPECT_EQ(methods.numbers, (std::vector<int>{2, 0}));  // reverse of the written order

    // The suffix compares the client's name: the matcher filled it (dotted, no reverse DNS).
    EXPECT_EQ(CheckAuthorization(&conn, 0), -1);
    EXPECT_STREQ(conn.clientHost, "10.0.0.5");
    // Overwrites the name filled in by the first check. The second check succeeds only if it keeps
    // a name already present and compares the suffix without regard to case, since the rule says
    // ".corp.example".
    std::strcpy(conn.clientHost, "pc7.CORP.example");
    EXPECT_EQ(CheckAuthorization(&conn, 0), 0);

    char filter[kFilterNameSize];
    EXPECT_EQ(CheckFilter(&conn, filter), 0);
    EXPECT_STREQ(filter, "gzip");

    NetAddress servers[kMaxProxyServers];
    int count = 0;
    uint8_t version = 0;
    EXPECT_EQ(SelectProxy(&conn.destAddress, conn.destHost, servers, &count, &version), 0);
    EXPECT_EQ(version, 5);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ntohl(servers[1].Inet()), Ip("10.0.0.10"));
    EXPECT_EQ(ntohs(servers[1].port), 1081);
    // With two servers found, index 2 is the first slot after the results, and a family of 0 marks
    // it as empty.
    EXPECT_EQ(servers[2].family, 0);

    NetAddress out;
    EXPECT_EQ(SelectRoute(&conn.clientAddress, conn.clientHost, &out), 0);
    EXPECT_EQ(out.family, kFamilyInet);
    EXPECT_EQ(ntohl(out.Inet()), Ip("10.0.0.1"));
    // The route supplies just an address; the port stays 0.
    EXPECT_EQ(out.port, 0);

    PublishPolicy(std::make_shared<const Policy>());
    EXPECT_EQ(CheckAuthentication(&conn, &methods), -1);
    EXPECT_EQ(CheckFilter(&conn, filter), -1);
    EXPECT_STREQ(filter, "");
    EXPECT_EQ(SelectRoute(&conn.clientAddress, conn.clientHost, &out), -1);
    EXPECT_EQ(out.Inet(), 0u);
}

// Returns 1 for a match and 0 otherwise, the opposite sense of the authorization modules above.
// The element arrives as a char pointer and must be viewed as a CredentialsElement before its
// realm number and name can be compared.
int CorpAlice(int operation, char* element, void*) {
    const auto* e = reinterpret_cast<const CredentialsElement*>(element);
    return operation == kCredentialsUser && e->kind == 0 &&
           e->realm == static_cast<uint32_t>(RealmNumber("corp")) &&
           std::strcmp(e->name, "alice") == 0;
}

TEST_F(ServerSideTest, CredentialsHandlersReceiveTheUserElement) {
    PublishPolicy(Build("permit - - - - - - corp:alice\n"));
    ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
    EXPECT_EQ(CheckAuthorization(&conn, 0), -1);  // without a handler a realm never matches
    conn.credentials.handler = CorpAlice;
    EXPECT_EQ(CheckAuthorization(&conn, 0), 0);
}

TEST_F(ServerSideTest, EvaluationsRunWhileRulesAreReplaced) {
    std::shared_ptr<const Policy> admit = Build("auth - - -\n");
    std::shared_ptr<const Policy> refuse = Build("ban - -\n");
    PublishPolicy(admit);
    // Atomic because four threads may set it at once.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&bad] {
            // Each thread has its own record, since evaluations may write into it, as the client
            // name check above shows. Only the published snapshot is shared.
            ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
            for (int i = 0; i < 2000; ++i) {
                MethodList methods;
                int rc = CheckAuthentication(&conn, &methods);
                // Timing decides which policy a call sees, so both 0 (admitted) and -1 (banned)
                // are correct; any other value is not.
                if (rc != 0 && rc != -1) bad = true;
            }
        });
    }
    // Even turns publish the ban and odd turns the admitting rules, ending with the latter at 499.
    // The two local pointers keep both policies alive throughout, so the loop exercises the
    // exchange of snapshots and not their destruction.
    for (int i = 0; i < 500; ++i) PublishPolicy(i % 2 == 0 ? refuse : admit);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(bad);
}

TEST(NamesTest, ResolveNamesFillsTheDestinationAndProxy) {
    FakeResolver resolver;
    resolver.hosts["www.example"] = {Ip("10.0.0.80"), "www.example"};
    ServerSettings settings = DefaultSettings();
    // These policies are passed to ResolveNames directly, so the published snapshot is not
    // involved and the test needs no fixture to restore it. The first sends everything direct; the
    // second sends names under .unknown upstream.
    std::shared_ptr<const Policy> direct = Build("noproxy - -\n");
    std::shared_ptr<const Policy> upstream = Build("sentryd .unknown - 10.0.0.9 1080\n");

    ConnectionInfo conn = MakeConnection("10.0.0.5:4000", "www.example:80", 1);
    EXPECT_EQ(ResolveNames(&conn, resolver, settings, *direct, nullptr), 0);
    // After a successful look-up the original name survives here, while the destination itself
    // becomes the address with its port unchanged.
    EXPECT_STREQ(conn.requestedName, "www.example");
    EXPECT_TRUE(conn.destAddress.IsInet());
    EXPECT_EQ(ntohl(conn.destAddress.Inet()), Ip("10.0.0.80"));
    EXPECT_EQ(ntohs(conn.destAddress.port), 80);
    EXPECT_EQ(std::memcmp(&conn.resolvedDest, &conn.destAddress, sizeof conn.destAddress), 0);
    EXPECT_STREQ(conn.destHost, "10.0.0.80");
    EXPECT_STREQ(conn.destService, "80");
    EXPECT_EQ(conn.nextProxyVersion, 0);

    // A name that does not resolve: refused when direct, carried on to a version-5 upstream.
    conn = MakeConnection("10.0.0.5:4000", "nowhere.unknown:443", 1);
    RecordingSink sink;
    EXPECT_EQ(ResolveNames(&conn, resolver, settings, *direct, &sink), -1);
    EXPECT_TRUE(sink.Has(msg::kResolveStillUnresolved.id));
    EXPECT_TRUE(conn.destAddress.IsName());
    // The failed look-up leaves the destination a name, and the resolved copy gets the no-address
    // value together with the requested port.
    EXPECT_EQ(conn.resolvedDest.Inet(), htonl(kNoAddress));
    EXPECT_EQ(ntohs(conn.resolvedDest.port), 443);

    // The record is built anew before each call because ResolveNames writes its results into it.
    conn = MakeConnection("10.0.0.5:4000", "nowhere.unknown:443", 1);
    EXPECT_EQ(ResolveNames(&conn, resolver, settings, *upstream, nullptr), 0);
    EXPECT_EQ(conn.nextProxyVersion, 5);
    EXPECT_EQ(conn.proxyCandidateCount, 1);
    EXPECT_EQ(ntohl(conn.nextProxyAddress.Inet()), Ip("10.0.0.9"));
    EXPECT_STREQ(conn.nextProxyName, "10.0.0.9");
    // A version-4 upstream takes it too, in the 4a form.
    conn = MakeConnection("10.0.0.5:4000", "nowhere.unknown:443", 1);
    // The temporary policy lives until the end of the full expression, so the reference stays
    // valid during the call.
    EXPECT_EQ(ResolveNames(&conn, resolver, settings, *Build("socks4 .unknown - 10.0.0.9 1080\n"),
                           nullptr),
              0);
    EXPECT_EQ(conn.nextProxyVersion, 4);
    EXPECT_TRUE(conn.destAddress.IsName());

    // An IPv6 upstream (the IPv6 setting read from the file): a family-10 candidate, tried
    // after none.
    conn = MakeConnection("10.0.0.5:4000", "nowhere.unknown:443", 1);
    RecordingSink v6sink;
    EXPECT_EQ(ResolveNames(&conn, resolver, settings,
                           *Build("set SOCKS5_IPV6\nsentryd .unknown - ::1 1081, 10.0.0.9 1080\n"),
                           &v6sink),
              0);
    EXPECT_EQ(conn.nextProxyVersion, 5);
    EXPECT_EQ(conn.proxyCandidateCount, 2);
    ASSERT_TRUE(conn.nextProxyAddress.IsInet6());
    EXPECT_EQ(std::memcmp(conn.nextProxyAddress.Inet6(), &in6addr_loopback, 16), 0);
    EXPECT_EQ(ntohs(conn.nextProxyAddress.port), 1081);
    EXPECT_EQ(ntohl(conn.proxyCandidates[1].Inet()), Ip("10.0.0.9"));
    EXPECT_STREQ(conn.nextProxyName, "::1");
    bool bracketed = false;
    // The brackets appear in the logged text alone; the stored proxy name is the bare "::1". The
    // arguments are read only after the id matches.
    for (const Message& m : v6sink.messages)
        bracketed = bracketed || (m.id == msg::kResolveNextProxy.id && m.args[0].text == "[::1]");
    EXPECT_TRUE(bracketed);

    // An address destination: its host name is emptied; service names when asked for.
    settings.reverseServiceLookup = true;
    conn = MakeConnection("10.0.0.5:4000", "1.2.3.4:80", 1);
    // Without this the host name would already be empty from MakeConnection, and the check below
    // would prove nothing.
    std::strcpy(conn.destHost, "stale");
    EXPECT_EQ(ResolveNames(&conn, resolver, settings, *direct, nullptr), 0);
    EXPECT_STREQ(conn.destHost, "");
    EXPECT_STREQ(conn.destService, "http");
}

TEST(NamesTest, HostNamesUseReverseLookupsOnlyWhenAskedAndConfirmed) {
    FakeResolver resolver;
    resolver.reverse[Ip("10.0.0.5")] = "pc5.corp.example";
    Address a = Address::Inet(Ip("10.0.0.5"), 1);
    EXPECT_EQ(HostNameOf(a, false, resolver), "10.0.0.5");
    EXPECT_EQ(HostNameOf(a, true, resolver), "pc5.corp.example");
    EXPECT_EQ(HostNameOf(Address::Inet(Ip("10.0.0.6"), 1), true, resolver), "10.0.0.6");
    EXPECT_EQ(HostNameOf(Address::Named("x.example", 1), true, resolver), "x.example");
    // Names that are no host names are never used.
    for (const char* bad : {"a b", "evil.example\n", "-x..y", "", "a%s"})
        EXPECT_FALSE(IsValidHostName(bad)) << bad;
    EXPECT_TRUE(IsValidHostName("pc-5.corp_x.example."));
}

// GetServerAlias takes a socket and looks up its peer, so these tests need a real TCP connection
// over loopback. The client's peer is the listener at 127.0.0.1.
class ServerAliasTest : public ServerSideTest {
  protected:
    int listener = -1, client = -1, accepted = -1;
    std::vector<zqlog::Record> records;

    void SetUp() override {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof sin;
        // The bind used port 0, which lets the system pick a free one. Reading it back gives
        // connect the actual port.
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The listen backlog completes the connection before accept4 is called, so one thread can
        // do both ends.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ZqLogSetVerbosity(0, 7);
        ZqLogSetVerbosity(1, 7);
        ZqLogSetVerbosity(2, 7);
        // The sink captures this fixture, so it must be removed before the fixture goes away;
        // TearDown does that first.
        zqlog::SetTestSink([this](const zqlog::Record& r) { records.push_back(r); });
    }
    void TearDown() override {
        zqlog::SetTestSink({});
        close(client);
        close(accepted);
        close(listener);
    }
    // Searches everything logged since SetUp, not just the latest call, so a test should expect
    // each id once.
    bool Logged(int id) const {
        for (const auto& r : records)
            if (r.id == id) return true;
        return false;
    }
};

TEST_F(ServerAliasTest, ModesGiveTheListNameTheAliasOrTheAddress) {
    char text[64];
    // In and out: the buffer's capacity going in, the text's length without the terminator coming
    // out. It has to be reset before each call.
    int length = sizeof text;
    PublishPolicy(std::make_shared<const Policy>());
    EXPECT_EQ(GetServerAlias(client, text, &length, 2), -1);
    EXPECT_TRUE(Logged(msg::kServerAliasNoTable.id));

    PublishPolicy(Build("sentryd - - 10.0.0.9 1080\n"));
    length = sizeof text;
    EXPECT_EQ(GetServerAlias(client, text, &length, 2), -1);
    EXPECT_TRUE(Logged(msg::kServerAliasNotFound.id));

    // The alias is percent-decoded: %2d becomes a hyphen, giving "upstream-1" with length 10.
    PublishPolicy(Build("sentryd - - 127.0.0.1 1080\nalias server upstream%2d1 127.0.0.1\n"));
    length = sizeof text;
    ASSERT_EQ(GetServerAlias(client, text, &length, 2), 0);
    EXPECT_STREQ(text, "upstream-1");
    EXPECT_EQ(length, 10);
    length = sizeof text;
    ASSERT_EQ(GetServerAlias(client, text, &length, 0), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    length = 4;
    ASSERT_EQ(GetServerAlias(client, text, &length, 3), 0);
    EXPECT_STREQ(text, "127");
    EXPECT_EQ(length, 3);
    length = sizeof text;
    EXPECT_EQ(GetServerAlias(listener, text, &length, 3), -1);  // no peer
    EXPECT_TRUE(Logged(msg::kServerAliasCallFailed.id));
}

}  // namespace
}  // namespace policytest
