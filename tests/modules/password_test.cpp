// The shipped username/password modules driven through the handler tables over socketpairs,
// with the core's buffered IO in the services table, as the server's negotiation drives them.
#include <crypt.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/io.h"
#include "server/core/types/handler_table.h"
#include "server/policy/modules/module_loader.h"
#include "server/policy/patterns.h"
#include "tests/modules/local_account.h"
#include "tests/modules/module_test_support.h"
#include "tests/support/test_support.h"

using core::Credentials;
using core::CredentialsElement;
using core::HandlerAs;
using core::HandlerEntry;
using core::HandlerKind;
using core::Handlers;
using core::IoContext;
using core::IoPrepare;
using core::IoRelease;
using core::kCredentialsGroup;
using core::kCredentialsUser;
using core::kCredentialsUserName;
using core::kTextSize;
using core::MethodHandler;
using core::ZqIORecv;
using core::ZqIOSend;

namespace {

// Drives password modules from both sides of a login. Load passes a module line to the policy
// loader, RunMethod then looks up method 2 in the handler table and calls it on one end of a
// socketpair while a thread plays the peer, and the result comes back with the bytes sent and the
// credentials. Server tests go on to question those credentials through Ask and release them after
// the last question. The fixture installs the IO services and empties the tables first, so each
// test sees only the modules it loads.
std::string Hash(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix, a zero count and null random bytes leave the method, the cost and the salt to
    // the library, so hashing one password twice gives different text.
    EXPECT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting), nullptr);
    // crypt_r needs its data zeroed before the first use. Its result points into `data`, and the
    // return copies it into a string before `data` goes away.
    crypt_data data{};
    return crypt_r(password.c_str(), setting, &data);
}

// Builds version, name length, name, password length, password: "alice" and "x" give 01 05 alice
// 01 x. Each length is one byte, so neither text may exceed 255 bytes. The client test uses the
// same builder for the bytes it expects.
std::string PasswordRequest(const std::string& user, const std::string& password,
                            uint8_t version = 1) {
    std::string r;
    r.push_back(char(version));
    r.push_back(char(user.size()));
    r += user;
    r.push_back(char(password.size()));
    r += password;
    return r;
}

// One call of a method handler with a scripted peer on the other end of a socketpair.
struct MethodRun {
    // A value none of the tests expects, so a run that found no handler cannot pass for a success
    // (0), a refusal (-1) or an IO error (-2).
    int result = 99;
    std::string peerReceived;  // what the handler sent
    Credentials credentials{};
};

MethodRun RunMethod(HandlerKind kind, int number, const std::string& peerSends,
                    bool peerClosesAfterSending = false) {
    MethodRun run;
    HandlerEntry entry;
    if (Handlers(kind).Lookup(number, &entry) != 0) {
        ADD_FAILURE() << "no entry " << number;
        return run;
    }
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The peer needs its own thread because the handler blocks on the socket in this one. It
    // appends to `run` by reference, so peerReceived may be read only after the join.
    std::thread peer([&] {
        if (!peerSends.empty()) {
            EXPECT_EQ(write(fds[1], peerSends.data(), peerSends.size()), ssize_t(peerSends.size()));
        }
        // Closes the sending direction only: the handler meets the end of the stream, yet anything
        // it still sends is recorded.
        if (peerClosesAfterSending) shutdown(fds[1], SHUT_WR);
        char buffer[600];
        ssize_t n;
        while ((n = read(fds[1], buffer, sizeof buffer)) > 0) run.peerReceived.append(buffer, n);
    });
    IoContext io;
    IoPrepare(&io);
    io.socket = fds[0];
    int state = 0;
    double budget = 5;
    run.result = HandlerAs<MethodHandler>(entry)(
        entry.context, &io, &state, &budget, &run.credentials, 0,
        reinterpret_cast<void* const*>(policy::GetModuleServices()));
    IoRelease(&io);  // closes fds[0]: the peer's read ends
    // Must follow IoRelease, since the peer's read loop ends only when the other end is closed,
    // and must precede closing fds[1], which the thread is still reading.
    peer.join();
    close(fds[1]);
    return run;
}

// Puts one user or group question to the credentials as a rule would and returns the handler's
// answer, 1 for a match and 0 for none. The realm travels as a number, so its name is translated
// first.
int Ask(const Credentials& c, int operation, const char* realm, const char* name) {
    CredentialsElement e{};
    e.realm = uint32_t(policy::RealmNumber(realm));
    e.kind = operation == kCredentialsGroup ? 2 : 0;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    return c.handler(operation, reinterpret_cast<char*>(&e), c.moduleContext);
}

class PasswordModules : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before RunMethod, which hands the services table holding these two functions
        // to the handler.
        policy::SetModuleIoServices(&ZqIORecv, &ZqIOSend);
        // The tables are shared by the whole process; an entry left by an earlier test would
        // otherwise still be found under the same method number.
        Handlers(HandlerKind::kServerMethod).Clear();
        Handlers(HandlerKind::kClientMethod).Clear();
        options.directory = SENTRYD_TEST_MODULE_DIR;
        options.sink = &sink;
        passwordFile = dir.path + "/users";
        // One line for each case the tests need: a user with two groups, a comment, an empty line,
        // a password that is not hashed, and a user without groups.
        WriteUsers("alice:" + Hash("wonderland") + ":staff,admins\n# comment\n\nplain:secret\n" +
                   "carol:" + Hash("c4r0l") + "\n");
    }
    // Writes a complete new file beside the old one and renames it over, so a reader finds either
    // the old text or the new, not a half-written one. The mode is set before the rename, so the
    // file never appears under its final name with wider access.
    void WriteUsers(const std::string& text) {
        std::string tmp = passwordFile + ".tmp";
        std::ofstream(tmp) << text;
        chmod(tmp.c_str(), 0600);
        rename(tmp.c_str(), passwordFile.c_str());
    }
    int Load(const std::string& line) { return policy::HandleModuleLine(1, line, options); }

    modtest::TempDir dir;
    std::string passwordFile;
    modtest::RecordingSink sink;
    policy::ModuleLoadOptions options;
};

TEST_F(PasswordModules, PasswordFileChecksUsers) {
    ASSERT_EQ(Load("server_password_file - file=\"" + passwordFile + "\""), 0) << sink.Dump();
    struct Case {
        const char* user;
        const char* password;
        int result;
        const char* reply;  // version and status the client receives
    } cases[] = {
        {"alice", "wonderland", 0, "\x01\x00"},
        {"carol", "c4r0l", 0, "\x01\x00"},
        {"alice", "Wonderland", -1, "\x01\x01"},
        {"alice", "", -1, "\x01\x01"},
        {"nobody", "wonderland", -1, "\x01\x01"},
        {"plain", "secret", -1, "\x01\x01"},  // a line without a hash never authenticates
        {"", "", -1, "\x01\x01"},
    };
    for (const Case& c : cases) {
        MethodRun run =
            RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest(c.user, c.password));
        EXPECT_EQ(run.result, c.result) << c.user << "/" << c.password;
        // The length is passed because the status byte of a success is zero; without it the
        // expected string would end after the version byte.
        EXPECT_EQ(run.peerReceived, std::string(c.reply, 2)) << c.user << "/" << c.password;
        if (c.result == 0) {
            EXPECT_STREQ(run.credentials.name, c.user);
            // An assertion rather than an expectation, as the next line calls through this
            // pointer.
            ASSERT_NE(run.credentials.release, nullptr);
            run.credentials.release(run.credentials.moduleContext);
        }
    }
}

TEST_F(PasswordModules, PasswordFileRefusesBrokenExchanges) {
    ASSERT_EQ(Load("server_password_file - file=\"" + passwordFile + "\""), 0);
    // Another sub-negotiation version: refused without an answer.
    MethodRun v = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("alice", "x", 5));
    EXPECT_EQ(v.result, -1);
    EXPECT_EQ(v.peerReceived, "");
    // The client goes away in the middle of its request: an IO error.
    MethodRun cut = RunMethod(HandlerKind::kServerMethod, 2,
                              std::string("\x01\x05"
                                          "ali",
                                          5),
                              true);
    // The request announces a five-byte name and delivers three, and -2 tells this lost connection
    // from a refused login. The literal is split after \x05 because the "a" of "ali" would
    // otherwise be read as another hex digit.
    EXPECT_EQ(cut.result, -2);
}

TEST_F(PasswordModules, PasswordFileAnswersUserFieldsOfRules) {
    ASSERT_EQ(Load("server_password_file - file=\"" + passwordFile + "\""), 0);
    MethodRun run =
        RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("alice", "wonderland"));
    ASSERT_EQ(run.result, 0);
    const Credentials& c = run.credentials;
    ASSERT_NE(c.handler, nullptr);
    char user[kTextSize] = "";
    // The handler writes the name into the caller's buffer, which is therefore sized kTextSize.
    c.handler(kCredentialsUserName, user, c.moduleContext);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(Ask(c, kCredentialsUser, "any", "alice"), 1);
    // "password" is the realm a user gets when the module line names none; "any" matches whatever
    // the realm is.
    EXPECT_EQ(Ask(c, kCredentialsUser, "password", "alice"), 1);
    EXPECT_EQ(Ask(c, kCredentialsUser, "elsewhere", "alice"), 0);
    // User names compare with case, unlike realms: further down, realm=Corp answers to "corp".
    EXPECT_EQ(Ask(c, kCredentialsUser, "any", "Alice"), 0);
    EXPECT_EQ(Ask(c, kCredentialsGroup, "any", "staff"), 1);
    EXPECT_EQ(Ask(c, kCredentialsGroup, "any", "admins"), 1);
    EXPECT_EQ(Ask(c, kCredentialsGroup, "any", "wheel"), 0);
    c.release(c.moduleContext);

    // noquery=1: module groups are not answered; names still are.
    ASSERT_EQ(Load("server_password_file - file=\"" + passwordFile + "\" noquery=1 realm=Corp"), 0);
    MethodRun q = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("alice", "wonderland"));
    ASSERT_EQ(q.result, 0);
    EXPECT_EQ(Ask(q.credentials, kCredentialsGroup, "any", "staff"), 0);
    EXPECT_EQ(Ask(q.credentials, kCredentialsUser, "corp", "alice"), 1);
    // Naming a realm replaces the default one, so the question that matched for the first load now
    // fails.
    EXPECT_EQ(Ask(q.credentials, kCredentialsUser, "password", "alice"), 0);
    q.credentials.release(q.credentials.moduleContext);
}

TEST_F(PasswordModules, PasswordFileChangesTakeEffectWithoutReload) {
    ASSERT_EQ(Load("server_password_file - file=\"" + passwordFile + "\""), 0);
    // Shows that dave is unknown to the first file, so the later success can come only from the
    // rewritten one.
    EXPECT_EQ(RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("dave", "d")).result, -1);
    WriteUsers("dave:" + Hash("d") + "\n");
    MethodRun run = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("dave", "d"));
    EXPECT_EQ(run.result, 0);
    if (run.credentials.release) run.credentials.release(run.credentials.moduleContext);
    // The rewrite dropped alice's line, so her earlier entry must not survive in anything the
    // module remembers.
    EXPECT_EQ(
        RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest("alice", "wonderland")).result,
        -1);
}

TEST_F(PasswordModules, PasswordFileNeedsItsFile) {
    // The file setting is required, and the file must exist when the line is loaded: both lines
    // fail at load time, before any login.
    EXPECT_EQ(Load("server_password_file -"), -1);
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoadFailed.id, "-", "Module considers itself unusable"));
    EXPECT_EQ(Load("server_password_file - file=" + dir.path + "/missing"), -1);
}

TEST_F(PasswordModules, ClientLoginSpeaksToTheUpstream) {
    ASSERT_EQ(Load("client_password_basic - username=\"proxy user\" password='s3cret'"), 0)
        << sink.Dump();
    // The roles are reversed here: the handler sends the login and the scripted peer is the
    // upstream, whose two-byte answer does not wait for the request.
    MethodRun ok = RunMethod(HandlerKind::kClientMethod, 2, std::string("\x01\x00", 2));
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.peerReceived, PasswordRequest("proxy user", "s3cret"));
    // A status other than zero and an answer with another version both count as refusals; an
    // answer cut off after one byte is an IO error.
    EXPECT_EQ(RunMethod(HandlerKind::kClientMethod, 2, std::string("\x01\x01", 2)).result, -1);
    EXPECT_EQ(RunMethod(HandlerKind::kClientMethod, 2, std::string("\x05\x00", 2)).result, -1);
    EXPECT_EQ(RunMethod(HandlerKind::kClientMethod, 2, std::string("\x01", 1), true).result, -2);

    // Both settings are required, and a 256-byte name is one more than the request's length byte
    // can express.
    EXPECT_EQ(Load("client_password_basic - username=u"), -1);
    EXPECT_EQ(Load("client_password_basic - password=p"), -1);
    EXPECT_EQ(Load("client_password_basic - username=" + std::string(256, 'u') + " password=p"),
              -1);
}

TEST_F(PasswordModules, LogonRefusesNamesOutsideItsScope) {
    // Without global only accounts of /etc/passwd count; a domain needs global and
    // userspecified. These are refused before PAM is asked.
    ASSERT_EQ(Load("server_password_ntlogon -"), 0) << sink.Dump();
    // A missing account, a domain in either spelling, and a name that starts like an option.
    for (const char* user : {"no-such-account-xyz", "dom\\root", "root@dom", "-r"}) {
        MethodRun run = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest(user, "x"));
        EXPECT_EQ(run.result, -1) << user;
        // A refused name gets the same answer as a wrong password, so the client cannot tell the
        // two apart.
        EXPECT_EQ(run.peerReceived, std::string("\x01\x01", 2)) << user;
    }
    // A service name holding a path is refused when the line is loaded.
    EXPECT_EQ(Load("server_password_ntlogon - service=../etc/x"), -1);
}

TEST_F(PasswordModules, LogonChecksSystemAccountsThroughPam) {
    // The process id keeps test runs at the same time from using one account name.
    std::string name = "sdt" + std::to_string(getpid());
    modtest::LocalAccount account(name, "Pam-Pass-1", name + "g");
    if (!account.ready()) GTEST_SKIP() << "needs root and useradd to make a local account";
    ASSERT_EQ(Load("server_password_ntlogon -"), 0);
    MethodRun ok = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest(name, "Pam-Pass-1"));
    ASSERT_EQ(ok.result, 0) << sink.Dump();
    EXPECT_EQ(ok.peerReceived, std::string("\x01\x00", 2));
    EXPECT_EQ(Ask(ok.credentials, kCredentialsGroup, "any", (name + "g").c_str()), 1);
    // The group root exists but the new account is not in it, so the answer depends on membership
    // and not on the group being known.
    EXPECT_EQ(Ask(ok.credentials, kCredentialsGroup, "any", "root"), 0);
    EXPECT_EQ(Ask(ok.credentials, kCredentialsUser, "any", name.c_str()), 1);
    ok.credentials.release(ok.credentials.moduleContext);

    MethodRun bad = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest(name, "wrong"));
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.peerReceived, std::string("\x01\x01", 2));

    ASSERT_EQ(Load("server_password_ntlogon - noquery=1"), 0);
    MethodRun q = RunMethod(HandlerKind::kServerMethod, 2, PasswordRequest(name, "Pam-Pass-1"));
    ASSERT_EQ(q.result, 0);
    // The same group question as above, now unanswered because of noquery=1, although the login
    // itself still succeeds.
    EXPECT_EQ(Ask(q.credentials, kCredentialsGroup, "any", (name + "g").c_str()), 0);
    q.credentials.release(q.credentials.moduleContext);
}

}  // namespace
