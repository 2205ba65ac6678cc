// The document: reset, loading and saving, alias lookups, reference checks and renames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "admin/document/policy_doc.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace document {
namespace {

namespace fs = std::filesystem;

// getline drops the line ends and does not tell whether the last line had one: "a\nb" and "a\nb\n"
// both give two lines, and an empty text gives none. A carriage return stays in its line. Whoever
// cares about the final line end has to compare the text itself as well.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares line by line, so that a failure names the first line that differs.
void ExpectSameLines(const std::string& actual, const std::string& expected,
                     const std::string& label) {
    std::vector<std::string> a = SplitLines(actual), e = SplitLines(expected);
    // The loop stops at the end of the shorter text, so neither index runs out of range; a missing
    // or extra tail is left to the size check below.
    for (size_t i = 0; i < std::min(a.size(), e.size()); ++i)
        ASSERT_EQ(a[i], e[i]) << label << ", line " << i + 1;
    // A failed ASSERT returns from this helper, not from the test that called it, so after a
    // mismatch the corpus test still goes on to its next fixture.
    ASSERT_EQ(a.size(), e.size()) << label;
    ASSERT_EQ(actual, expected) << label;  // line ends included
}

// googletest builds a new object of this class for each test, so a document filled by one test is
// never seen by the next.
class DocumentTest : public ::testing::Test {
  protected:
    // The name is given before Reset, in the same order as the round-trip test uses for the
    // documents it builds itself. Tests then start from an unmodified policy whose one network
    // alias is the built-in one.
    void SetUp() override {
        doc_.SetBuiltInAliasName("Anywhere");
        doc_.Reset();
    }
    std::string Write(const std::string& name, const std::string& text) {
        return env_.WriteFile(name, text);
    }
    // The text goes through a real file and Load, so line ends and odd bytes take the same path as
    // a policy on disk. The file name is fixed: a second call in one test overwrites the first
    // text. A failed load ends this helper, not the calling test.
    void LoadText(const std::string& text) {
        FileResult r = doc_.Load(Write("in.conf", text));
        ASSERT_TRUE(r.ok()) << r.message;
    }
    // Seven line ends are skipped: four for the header, the two comment lines and the blank line,
    // three for the logging lines, as kResetFile shows. The text must have at least that many,
    // because find gives npos when none is left and npos + 1 starts again at 0. If the saved
    // preamble gains or loses a line, the 7 has to follow.
    std::string Body() const {  // the saved text after the header, banner and logging lines
        std::string text = doc_.ConfigText();
        size_t pos = 0;
        for (int i = 0; i < 7; ++i) pos = text.find('\n', pos) + 1;
        return text.substr(pos);
    }

    // Members are destroyed in reverse order, so the document goes before the environment it was
    // using.
    testsupport::TempEnvironment env_;
    CPolicyDoc doc_;
};

// What a policy without rules saves as. The built-in alias, the port and the maximum of
// connections have no line here, so a test that finds a line for one of these knows that something
// other than the default state put it there.
constexpr const char* kResetFile =
    "#--Quorvane-ConfigFile-2\n"
    "# This file was automatically generated!\n"
    "# Think twice before editing by hand.\n"
    "\n"
    "Logging system error none\n"
    "Logging security error none\n"
    "Logging misc error none\n"
    "set SOCKS5_NOREVERSEMAP 1\n"
    "set SOCKS5_NOIDENT 1\n"
    "timeout 15 minutes\n";

TEST_F(DocumentTest, SaveAfterResetWritesTheEmptyPolicyAndReadsBackTheSame) {
    // Even an empty policy has one network alias: rules without a host refer to it.
    ASSERT_EQ(doc_.networkAliases.size(), 1u);
    EXPECT_EQ(doc_.BuiltInAlias()->name, "Anywhere");
    EXPECT_FALSE(doc_.IsModified());
    std::string path = env_.Root() + "/reset.conf";
    FileResult r = doc_.Save(path);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(testsupport::ReadFile(path), kResetFile);
    EXPECT_EQ(doc_.filePath, path);

    int redraws = 0;
    // Reset and Load are expected to call this once each, which makes the 2 below. The callback is
    // set after the first save, so what SetUp and that save did is not counted.
    doc_.onChanged = [&] { ++redraws; };
    doc_.Reset();
    ASSERT_TRUE(doc_.Load(path).ok());
    EXPECT_EQ(redraws, 2);
    EXPECT_FALSE(doc_.IsModified());
    // Without an argument Save uses the path the document already knows, here the one just loaded
    // from.
    ASSERT_TRUE(doc_.Save().ok());
    EXPECT_EQ(testsupport::ReadFile(path), kResetFile);
}

TEST_F(DocumentTest, ResetTakesTheMaximumFromTheRegistryAndEmptiesEveryList) {
    // SetUp has already reset the document once, before this value existed. The number can
    // therefore only come in through the second Reset, further down.
    ASSERT_EQ(
        platform::RegSetDword("Software\\Quorvane\\Socks5\\Server", "Maximum Connections", 100),
        platform::ERROR_SUCCESS);
    // One line for each list checked below: the rule goes to accessRules and adds a network alias
    // for its source, the group fills groupAliases and, through its member, singleUsers, the set
    // line gives a variable, and "bogus" is kept as an unmatched line.
    LoadText("permit - - 10.0.0.0/255.0.0.0 - - -\nalias group g - a\nset X 1\nbogus\n");
    // The interfaces are not part of the policy text, so Reset has to leave their number as it is
    // while it empties the lists.
    auto interfaces = doc_.interfaces.size();
    doc_.Reset();
    EXPECT_EQ(doc_.maxConnections, 100);
    EXPECT_TRUE(doc_.accessRules.empty() && doc_.groupAliases.empty() && doc_.variables.empty() &&
                doc_.unmatchedLines.empty() && doc_.singleUsers.empty());
    EXPECT_EQ(doc_.networkAliases.size(), 1u);
    EXPECT_EQ(doc_.interfaces.size(), interfaces);
    // kResetFile has no such line; a maximum of 100 from the registry is written out.
    EXPECT_NE(doc_.ConfigText().find("set SOCKS5_MAXCHILD 100\n"), std::string::npos);
}

// Every fixture loads and saves to its expected text, and the saved text is stable.
TEST_F(DocumentTest, CorpusLoadsAndSavesAsExpected) {
    // Counts the fixtures, because a wrong or empty directory would otherwise let the loop do
    // nothing and the test pass.
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(DOCUMENT_FIXTURES)) {
        // The directory also holds the .expected files, which are reached through their .conf
        // partner.
        if (entry.path().extension() != ".conf") continue;
        ++seen;
        std::string name = entry.path().filename().string();
        fs::path expectedPath = entry.path();
        expectedPath.replace_extension(".expected");
        std::string expected = testsupport::ReadFile(expectedPath.string());
        // An expected text that is empty stops the test here with the path, before it can be
        // compared with anything.
        ASSERT_FALSE(expected.empty()) << expectedPath;

        // The same document serves all fixtures, so it is emptied before each load to keep the
        // rules of one out of the saved text of the next.
        doc_.Reset();
        FileResult r = doc_.Load(entry.path().string());
        ASSERT_TRUE(r.ok()) << r.message;
        // oldformat.conf is the one fixture that must be recognised as the old format. It also
        // leaves the document modified right after loading, while the others load as unmodified.
        EXPECT_EQ(r.oldFormat, name == "oldformat.conf") << name;
        EXPECT_EQ(doc_.IsModified(), name == "oldformat.conf") << name;
        ExpectSameLines(doc_.ConfigText(), expected, name);

        // The second half loads the expected text itself and saves again. A fixture whose
        // .expected file would change on a further save fails here, even when the first comparison
        // passed.
        doc_.Reset();
        ASSERT_TRUE(doc_.Load(expectedPath.string()).ok());
        ExpectSameLines(doc_.ConfigText(), expected, name + " saved again");
    }
    EXPECT_GT(seen, 0);
}

TEST_F(DocumentTest, ListsAreWrittenBackInTheOrderRead) {
    // The server tries the last method written first: the order is the policy's meaning.
    LoadText(
        "module pwd - x\n"
        "alias group g Group carol,+ops,dave\n"
        "auth - - pwd,null\n"
        "auth - - null,pwd\n"
        "permit null,pwd b,c - - - - bob,@g\n");
    // Each piece is looked for on its own, so this checks the order inside a list, not the order
    // of the lines. The permit line has seven fields when read and eight when written: the missing
    // times field comes back as "-".
    std::string text = doc_.ConfigText();
    for (const char* line : {"auth - - pwd,null\n", "auth - - null,pwd\n",
                             "permit null,pwd b,c - - - - bob,@g -\n", "carol,+ops,dave"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST_F(DocumentTest, CrLfLineEndsAndTheNulByteReadAsTheServerReadsThem) {
    // The NUL is added as a single char to a std::string, since a literal with a NUL inside would
    // be cut there when turned into a string. The rule behind it must leave no trace in the saved
    // text.
    LoadText(std::string("#--Quorvane-ConfigFile-2\r\npermit - - - - - 80\r\nset X a b\r\n"
                         "deny - - - - - -\r\n") +
             '\0' + "deny - - - - - 25\n");
    // The carriage returns are gone: the port is "80" and the value "a b". Missing trailing fields
    // are filled with "-", and the set line moves behind the timeout. The two SOCKS5 flags of a
    // reset policy do not appear, because the loaded file does not set them.
    EXPECT_EQ(Body(),
              "permit - - - - - 80 - -\ndeny - - - - - - - -\ntimeout 15 minutes\nset X a b\n");
    // Tidying line ends and filling in fields while loading does not count as a change.
    EXPECT_FALSE(doc_.IsModified());
}

TEST_F(DocumentTest, LinesLongerThanAnyBufferStayWhole) {
    // The long word sits in the users field, with the times field after it, so a line cut or split
    // anywhere would shorten the users or give a second entry.
    std::string users(20000, 'u');
    LoadText("permit - - - - - - " + users + " -\n");
    // ASSERT rather than EXPECT, because the next line indexes the list; the same holds for the
    // size checks before an index in the other tests.
    ASSERT_EQ(doc_.accessRules.size(), 1u);
    EXPECT_EQ(doc_.accessRules[0]->users, users);
}

TEST_F(DocumentTest, FieldsAreReadFromTheLine) {
    LoadText(
        "alias time Work days Mon,Fri 8:00:00 - 17:30:00\n"
        "alias group staff Office%20staff alice, bob%20smith ,+SSL:CN%3dJo%2c%20O%3d%22A%2c%20B%22"
        ",@ops\n"
        "alias server up1 gw1 0\n"
        "module ssl 'C:\\my mods\\ssl.dll' cert=\"a b\"\n"
        "filter virus pwd connect 10.1. .example.com - 80 @staff Work\n"
        "ban 10.9.9.9 23\n"
        "timeout 0 hours\n"
        "logging security info none,file /var/log/sec.log\n");
    ASSERT_EQ(doc_.timeAliases.size(), 1u);
    const CTimeAlias& t = *doc_.timeAliases[0];
    EXPECT_EQ(t.kind, CTimeAlias::kDays);
    // The days are indexed from Monday: Mon is 0, Tue is 1 and Fri is 4.
    EXPECT_TRUE(t.days[0] && t.days[4] && !t.days[1]);
    // Hour and minute are folded into one number, 17 * 100 + 30 = 1730, so one check covers both.
    EXPECT_EQ(t.endHour * 100 + t.endMinute, 1730);

    ASSERT_EQ(doc_.groupAliases.size(), 1u);
    EXPECT_EQ(doc_.groupAliases[0]->description, "Office staff");
    // Blanks around the commas are dropped and %20 becomes a blank. The members starting with
    // "+SSL:" and "@" are not users and stay out of this list.
    EXPECT_EQ(doc_.singleUsers, (std::vector<std::string>{"alice", "bob smith"}));
    ASSERT_EQ(doc_.certificateSubjects.size(), 1u);
    // Decoded, the member reads CN=Jo, O="A, B". The comma between the quotes does not separate
    // attributes, so there are two and not three.
    EXPECT_EQ(doc_.certificateSubjects[0], (std::vector<std::string>{"CN=Jo", "O=\"A, B\""}));

    ASSERT_EQ(doc_.serverAliases.size(), 1u);
    // The line gives port 0, which is read as 1080, and no version word, which is read as version
    // 5.
    EXPECT_EQ(doc_.serverAliases[0]->port, 1080);
    EXPECT_TRUE(doc_.serverAliases[0]->version5);

    ASSERT_EQ(doc_.modules.size(), 1u);
    // The single quotes around the file name are taken off and its blank survives. The parameters,
    // in contrast, keep their quotes exactly as written.
    EXPECT_EQ(doc_.modules[0]->file, "C:\\my mods\\ssl.dll");
    EXPECT_EQ(doc_.modules[0]->parameters, "cert=\"a b\"");
    EXPECT_EQ(doc_.modules[0]->methodName, "ssl");

    ASSERT_EQ(doc_.filterRules.size(), 1u);
    const CFilterRule& f = *doc_.filterRules[0];
    EXPECT_EQ(f.filterName, "virus");
    // A trailing dot makes a subnet, and a leading dot a domain, whose name keeps that dot.
    EXPECT_EQ(f.source->kind, CNetworkAlias::kSubnet);
    EXPECT_EQ(f.destination->hostName, ".example.com");
    EXPECT_EQ(f.times, "Work");

    // A ban line has no list of its own: it is stored among the auth rules with a flag, so code
    // that walks authRules meets both kinds.
    ASSERT_EQ(doc_.authRules.size(), 1u);
    EXPECT_TRUE(doc_.authRules[0]->ban);
    // The server runs with no time-out for "0": it is kept, not turned into 15 minutes.
    EXPECT_EQ(doc_.timeout.Seconds(), 0);
    // "none,file" turns the file on and leaves the event log off.
    EXPECT_TRUE(doc_.securityLog.toFile && !doc_.securityLog.toEventLog);
    EXPECT_EQ(doc_.securityLog.file, "/var/log/sec.log");
}

// Whatever a file holds, what the document saves reads back to the same document: a saved
// file never changes on the next load and save. Lines are made from words that reach every
// reader's special cases.
TEST_F(DocumentTest, WhatIsSavedReadsBackUnchanged) {
    const char* words[] = {"permit",
                           "deny",
                           "p",
                           "d",
                           "auth",
                           "a",
                           "ban",
                           "b",
                           "route",
                           "r",
                           "socks4",
                           "sentryd",
                           "4",
                           "5",
                           "noproxy",
                           "n",
                           "filter",
                           "f",
                           "module",
                           "m",
                           "alias",
                           "l",
                           "network",
                           "group",
                           "time",
                           "server",
                           "set",
                           "s",
                           "timeout",
                           "t",
                           "logging",
                           "g",
                           "-",
                           "0.0.0.0",
                           "0.0.0.0/0.0.0.0",
                           "10.1.",
                           "10.1.0.0/",
                           "10.0.0.0/255.0.0.0",
                           "1-2",
                           "gw-1",
                           ".example.com",
                           "#x",
                           "\"q w\"",
                           "'a",
                           "a,b",
                           ",",
                           "%41",
                           "%",
                           "exact",
                           "days",
                           "Mon,Tue",
                           "9:00:00",
                           "17:00:00",
                           "1/2/2026/0:00:00",
                           "system",
                           "none,file",
                           "file",
                           "info",
                           "1080",
                           "0",
                           "SOCKS5_BINDPORT",
                           "SOCKS5_AUDIT_ROOT",
                           "@ops",
                           "Work",
                           "[1,1023]"};
    // The single blank is listed three times to be drawn in about three of five cases; the double
    // blank and the tab share the rest.
    const char* gaps[] = {" ", " ", " ", "  ", "\t"};
    // The seed is fixed, so a failure comes back with the same text on the next run of the same
    // build.
    std::mt19937 random(7);
    // The parameter is a reference to keep the array type, which std::size needs; a decayed
    // pointer would not compile.
    auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // One to six lines of zero to eight words. The number of lines is drawn once, in the loop
        // header, and zero words give an empty line.
        for (int line = 0, lines = 1 + random() % 6; line < lines; ++line) {
            for (int w = 0, n = random() % 9; w < n; ++w)
                text += std::string(w ? pick(gaps) : "") + pick(words);
            text += "\n";
        }
        // Reads into a fresh document each time, so nothing of the first reading can help the
        // second. Lines go straight to ParseLine: no file is involved, which keeps 3000 rounds
        // quick.
        auto read = [](const std::string& t) {
            auto doc = std::make_unique<CPolicyDoc>();
            doc->SetBuiltInAliasName("Anywhere");
            doc->Reset();
            for (const std::string& line : SplitLines(t)) doc->ParseLine(line);
            return doc;
        };
        // The saved text may differ from the random one, since short command words and missing
        // fields are written out in full. What must hold is that reading and saving the saved text
        // once more changes nothing.
        std::string saved = read(text)->ConfigText();
        ASSERT_EQ(read(saved)->ConfigText(), saved) << "from:\n" << text;
    }
}

TEST_F(DocumentTest, ExplicitPortAndMaximumAreWrittenEvenAtTheirDefaults) {
    // Both numbers equal the defaults, which kResetFile leaves out. The document thus has to
    // remember that the file set them; comparing the values with the defaults is not enough to
    // decide on the lines.
    LoadText("set SOCKS5_BINDPORT 1080\nset SOCKS5_MAXCHILD 64\n");
    EXPECT_NE(Body().find("set SOCKS5_MAXCHILD 64\n"), std::string::npos);
    EXPECT_NE(Body().find("set SOCKS5_BINDPORT 1080\n"), std::string::npos);
}

TEST_F(DocumentTest, FindOrAddNetworkAlias) {
    CNetworkAlias* any = doc_.BuiltInAlias();
    // No host and the IPv4 wildcard both lead to the built-in alias, so no second "any" alias
    // arises.
    EXPECT_EQ(doc_.FindOrAddNetworkAlias(""), any);
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("0.0.0.0"), any);

    CNetworkAlias* a = doc_.FindOrAddNetworkAlias("10.1.0.0/255.255.0.0");
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("10.1.0.0/255.255.0.0"), a);
    CNetworkAlias* b = doc_.FindOrAddNetworkAlias("10.1.0.0/255.0.0.0");
    EXPECT_NE(a, b);
    EXPECT_EQ(a->name, "10.1.0.0");
    EXPECT_EQ(b->name, "10.1.0.0");
    // The built-in alias and the two subnets; the repeated lookups added nothing.
    EXPECT_EQ(doc_.networkAliases.size(), 3u);

    struct Case {
        const char* text;
        int kind;
        const char* name;
    };
    // A dash alone does not make a range: "gw-1" is a host name, "1-2" a range. Ranges and masked
    // subnets are named after the part before the dash or slash, the others after the whole text.
    const Case cases[] = {
        {"gw-1", CNetworkAlias::kSingleHost, "gw-1"},
        {"1-2", CNetworkAlias::kRange, "1"},
        {"10.0.0.1-10.0.0.9", CNetworkAlias::kRange, "10.0.0.1"},
        {"10.2.", CNetworkAlias::kSubnet, "10.2."},
        {".example.com", CNetworkAlias::kDomain, ".example.com"},
        {"10.0.0.7", CNetworkAlias::kSingleHost, "10.0.0.7"},
        {"255.255.255.255", CNetworkAlias::kSingleHost, "255.255.255.255"},
        {"2001:db8::7", CNetworkAlias::kSingleHost, "2001:db8::7"},
        {"2001:db8::1-2001:db8::9", CNetworkAlias::kRange, "2001:db8::1"},
        {"2001:db8::/32", CNetworkAlias::kSubnet, "2001:db8::"},
        // Not a range of two IPv6 addresses: a name, as the server reads it.
        {"fe80::1-x", CNetworkAlias::kSingleHost, "fe80::1-x"},
    };
    for (const Case& c : cases) {
        CNetworkAlias* alias = doc_.FindOrAddNetworkAlias(c.text);
        EXPECT_EQ(alias->kind, c.kind) << c.text;
        EXPECT_EQ(alias->name, c.name) << c.text;
        // The pattern must come back as it was read, or a later lookup of the same text would miss
        // this alias and add another.
        EXPECT_EQ(alias->GetPattern(), c.text);
    }
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("10.0.0.7")->address, "10.0.0.7");
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("255.255.255.255")->hostName, "255.255.255.255");
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("2001:db8::7")->address, "2001:db8::7");
    // The field that holds a range's end or a mask also holds an IPv6 prefix length, as text and
    // without the slash.
    EXPECT_EQ(doc_.FindOrAddNetworkAlias("2001:db8::/32")->secondAddress, "32");

    CServerAlias* s = doc_.FindOrAddServerAlias("GW1", 1080, true);
    // Host names are compared without regard to case, but the version is part of the key: the same
    // host and port with another version is another server.
    EXPECT_EQ(doc_.FindOrAddServerAlias("gw1", 1080, true), s);
    EXPECT_NE(doc_.FindOrAddServerAlias("gw1", 1080, false), s);
}

TEST_F(DocumentTest, AliasesInUseCannotBeDeleted) {
    LoadText(
        "alias network lan 192.168.1.0/255.255.255.0\n"
        "alias network spare 10.9.0.0/255.255.0.0\n"
        "alias group ops - carol\n"
        "alias group staff - alice, @OPS ,bob\n"
        "alias group lonely - dave\n"
        "alias time Work days Mon 8:00:00 - 17:00:00\n"
        "alias time Idle days Sun 8:00:00 - 17:00:00\n"
        "permit - - 192.168.1.0/255.255.255.0 - - - @staff work\n"
        "filter virus - - - 192.168.1.0/255.255.255.0 - - - Work\n"
        "auth 192.168.1.0/255.255.255.0 - null\n"
        "route 192.168.1.0/255.255.255.0 - eth0\n"
        "sentryd 192.168.1.0/255.255.255.0 - gw1 1080\n");
    // FindNetworkAlias gives an index, or -1 when there is no such name. The rules above give only
    // the pattern of lan, and that is enough to tie them to this alias.
    CNetworkAlias* lan = doc_.networkAliases[doc_.FindNetworkAlias("lan")].get();
    AliasUsage usage = doc_.DeleteNetworkAlias(lan);
    EXPECT_FALSE(usage.free);
    // One tab for each kind of rule that refers to the alias, joined by line ends, in alphabetical
    // order. The permit, auth, filter, route and sentryd lines give one each.
    EXPECT_EQ(usage.tabs,
              "Access Control\nAuthentication\nFiltering\nNetwork Interfaces\nProxy Chaining");
    EXPECT_NE(doc_.FindNetworkAlias("lan"), -1);

    usage = doc_.DeleteNetworkAlias(doc_.BuiltInAlias());
    EXPECT_FALSE(usage.free);
    // The built-in alias is refused without naming a tab, so an empty list does not mean that the
    // alias was deleted; free is what tells.
    EXPECT_EQ(usage.tabs, "");
    EXPECT_EQ(doc_.networkAliases.size(), 3u);

    // Index 2, because the built-in alias comes first and lan second, and both are still there.
    EXPECT_TRUE(doc_.DeleteNetworkAlias(doc_.networkAliases[2].get()).free);  // spare
    EXPECT_EQ(doc_.FindNetworkAlias("spare"), -1);

    // The time check ignores case: "work" in the access rule counts.
    usage = doc_.DeleteTimeAlias(doc_.timeAliases[0].get());
    EXPECT_EQ(usage.tabs, "Access Control\nFiltering");
    // Idle is still at index 1, since the refused deletion of Work moved nothing.
    EXPECT_TRUE(doc_.DeleteTimeAlias(doc_.timeAliases[1].get()).free);

    usage = doc_.DeleteGroupAlias(doc_.groupAliases[0].get());  // ops, listed by staff
    EXPECT_FALSE(usage.free);
    // The group staff lists it as " @OPS " in other case and between blanks, and that still counts
    // as a use.
    EXPECT_EQ(usage.tabs, "Group Aliases");
    EXPECT_EQ(doc_.DeleteGroupAlias(doc_.groupAliases[1].get()).tabs, "Access Control");
    EXPECT_TRUE(doc_.DeleteGroupAlias(doc_.groupAliases[2].get()).free);
    EXPECT_EQ(doc_.groupAliases.size(), 2u);

    // No alias line defines gw1; the sentryd line created this server alias. The pointer stays
    // valid across the refused deletion and is dead after the successful one.
    CServerAlias* gw1 = doc_.serverAliases[0].get();
    EXPECT_FALSE(doc_.DeleteServerAlias(gw1));
    // The chain held the last reference, so once it is removed the server alias can go.
    EXPECT_TRUE(doc_.Remove(doc_.proxyChains, doc_.proxyChains[0].get()));
    EXPECT_TRUE(doc_.DeleteServerAlias(gw1));
    EXPECT_TRUE(doc_.IsModified());
}

TEST_F(DocumentTest, RenamesReachEveryRule) {
    LoadText(
        "alias group ops - carol\n"
        "alias group staff - alice,@ops\n"
        "alias time Work days Mon 8:00:00 - 17:00:00\n"
        "permit - - - - - - @ops,bob Night,Work,Weekend\n"
        "filter virus - - - - - - @ops work\n"
        // Kept as written (its source is not the wildcard): renames patch the kept line.
        "deny - - 0.0.0.0 - - - @ops Work\n");
    doc_.RenameTimeAlias("Work", "Office");
    // Whole names in the list are compared, so the neighbours stay and their order is kept.
    EXPECT_EQ(doc_.accessRules[0]->times, "Night,Office,Weekend");
    EXPECT_EQ(doc_.filterRules[0]->times, "work");  // the rename compares case-sensitively
    doc_.RenameGroupAlias("ops", "operators");
    EXPECT_EQ(doc_.groupAliases[1]->members, "alice,@operators");
    EXPECT_EQ(Body().substr(Body().find("filter")),
              "filter virus - - - - - - @operators work\n"
              "permit - - - - - - @operators,bob Night,Office,Weekend\n"
              "deny - - 0.0.0.0 - - - @operators Office\n"
              "timeout 15 minutes\n");

    // Network and server aliases are referenced, so a rename is only a name; duplicates
    // (ignoring case) and the built-in alias are refused.
    doc_.ParseLine("route 10.1.0.0/255.255.0.0 - eth0");
    CNetworkAlias* a = doc_.routes[0]->destination;
    CNetworkAlias* b = doc_.FindOrAddNetworkAlias("10.2.0.0/255.255.0.0");
    EXPECT_TRUE(doc_.RenameNetworkAlias(*a, "head office"));
    // Blanks in a new name become underscores.
    EXPECT_EQ(doc_.routes[0]->destination->name, "head_office");
    // The rule's line holds the pattern and not the name, so the rename leaves it untouched.
    EXPECT_EQ(doc_.routes[0]->GetConfigLine(), "route 10.1.0.0/255.255.0.0 - eth0\n");
    // Refused because the first alias is now called "head_office".
    EXPECT_FALSE(doc_.RenameNetworkAlias(*b, "HEAD_OFFICE"));
    EXPECT_FALSE(doc_.RenameNetworkAlias(*doc_.BuiltInAlias(), "everywhere"));
}

TEST_F(DocumentTest, RenameMemberRewritesGroupsAndDropsEmptiedOnes) {
    LoadText(
        "alias group solo - bob%20smith\n"
        "alias group pair - alice, bob%20smith\n");
    // Users are listed once, in the order they first appear, however many groups name them.
    EXPECT_EQ(doc_.singleUsers, (std::vector<std::string>{"bob smith", "alice"}));
    doc_.RenameMember("", "bob smith", "robert");
    // The caller passes the plain name, while the group holds it encoded as "bob%20smith"; the
    // match has to bridge the two forms.
    EXPECT_EQ(doc_.groupAliases[1]->members, "alice,robert");
    EXPECT_EQ(doc_.singleUsers, (std::vector<std::string>{"robert", "alice"}));
    doc_.RenameMember("", "robert", "");
    // solo had robert as its sole member and disappears with him, so pair moves from index 1 to 0.
    ASSERT_EQ(doc_.groupAliases.size(), 1u);
    EXPECT_EQ(doc_.groupAliases[0]->name, "pair");
    EXPECT_EQ(doc_.groupAliases[0]->members, "alice");
    EXPECT_TRUE(doc_.IsModified());

    // A certificate subject: the member is the encoded attributes joined with ", ".
    doc_.ParseLine("alias group certs - +SSL:O%3dAcme%2c%20C%3dDE,SSL:CN%3dJo");
    ASSERT_EQ(doc_.certificateSubjects.size(), 2u);
    // The subject is given as a list of decoded attributes. In the group only its encoded text
    // changes: the "+" and "SSL:" in front and the other member stay as they were.
    doc_.RenameCertificateSubject({"O=Acme", "C=DE"}, {"O=Acme Ltd"});
    EXPECT_EQ(doc_.groupAliases[1]->members, "+SSL:O%3dAcme%20Ltd,SSL:CN%3dJo");
    EXPECT_EQ(doc_.certificateSubjects[0], std::vector<std::string>{"O=Acme Ltd"});
    doc_.RenameCertificateSubject({"CN=Jo"}, {});
    // Replacing a subject with no attributes takes the member out together with its comma.
    EXPECT_EQ(doc_.groupAliases[1]->members, "+SSL:O%3dAcme%20Ltd");
    EXPECT_EQ(doc_.certificateSubjects.size(), 1u);
}

TEST_F(DocumentTest, AFailedSaveLeavesTheOldFileAndSaysWhy) {
    std::string path = Write("policy.conf", "old contents\n");
    LoadText("permit - - - - - -\n");
    // Loading leaves the document unmodified, so it is marked by hand; otherwise the check after
    // the failed save would prove nothing.
    doc_.MarkModified();

    // Something in the way of the temporary file.
    fs::create_directory(env_.Root() + "/.policy.conf.tmp");
    // The entry inside keeps the directory from being removed as an empty one, so the save cannot
    // clear its way to the temporary name.
    fs::create_directory(env_.Root() + "/.policy.conf.tmp/x");
    FileResult r = doc_.Save(path);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find(".policy.conf.tmp"), std::string::npos) << r.message;
    EXPECT_EQ(testsupport::ReadFile(path), "old contents\n");
    // The changes are not on disk, so the document must go on reporting them as unsaved.
    EXPECT_TRUE(doc_.IsModified());

    r = doc_.Save(env_.Root() + "/no/such/dir/policy.conf");
    // The error is the system's errno value and the message carries the system's own wording for
    // it.
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_NE(r.message.find("No such file"), std::string::npos) << r.message;

    FileResult load = doc_.Load(env_.Root() + "/missing.conf");
    EXPECT_EQ(load.error, ENOENT);
}

TEST_F(DocumentTest, ANewFileIsTheOwnersAloneAndAReplacedOneKeepsItsMode) {
    const struct {
        const char* name;
        int existing;  // mode of the file already there, -1: none
        mode_t mask;
        mode_t saved;
    } cases[] = {
        {"new, umask 0", -1, 0, 0600},
        {"new, umask 022", -1, 022, 0600},
        {"existing 0644", 0644, 022, 0644},
        {"existing 0640, umask 0", 0640, 0, 0640},
    };
    // Module parameters may hold passwords, which is why a new file must not be readable by
    // others.
    LoadText("module pw - password=secret\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env_.Root() + "/" + c.name + ".conf";
        if (c.existing >= 0) {
            Write(std::string(c.name) + ".conf", "old\n");
            // chmod sets the mode exactly, while the mode given at creation would still pass
            // through the umask.
            ASSERT_EQ(::chmod(path.c_str(), mode_t(c.existing)), 0);
        }
        // The umask belongs to the whole process. It is put back right after Save and before the
        // result is checked, because a failed ASSERT would leave the test with the changed mask
        // still in force.
        mode_t old = ::umask(c.mask);
        FileResult r = doc_.Save(path);
        ::umask(old);
        ASSERT_TRUE(r.ok()) << r.message;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask 07777 covers the set-id and sticky bits too. With umask 0 nothing is filtered
        // out, so the first case gets 0600 only if Save asks for it itself; the last keeps 0640
        // from the replaced file.
        EXPECT_EQ(st.st_mode & 07777, c.saved);
    }
}

TEST_F(DocumentTest, ASaveReplacesTheFileAndKeepsItsPermissions) {
    std::string path = Write("policy.conf", "old contents\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    LoadText("permit - - - - - -\n");
    ASSERT_TRUE(doc_.Save(path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testsupport::ReadFile(path).find("permit - - - - - - - -\n"), std::string::npos);
    // The temporary file stands beside the target under a dotted name, and a successful save
    // leaves none behind.
    EXPECT_FALSE(fs::exists(env_.Root() + "/.policy.conf.tmp"));
    EXPECT_FALSE(doc_.IsModified());

    // Saved through a symbolic link, the link stays and the file it names is replaced.
    std::string link = env_.Root() + "/link.conf";
    fs::create_symlink(path, link);
    // A new value that the first save did not have, so finding it later proves that the second
    // save reached the file.
    doc_.timeout.value = 30;
    ASSERT_TRUE(doc_.Save(link).ok());
    // Moving the new file onto the link's own name would have replaced the link. The text is
    // therefore read through the target's path and not through the link.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(testsupport::ReadFile(path).find("timeout 30 minutes\n"), std::string::npos);
}

}  // namespace
}  // namespace document
