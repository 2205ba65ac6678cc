// Entry lines, host patterns and name encoding.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "admin/document/fields.h"
#include "admin/document/policy_entry.h"

namespace document {
namespace {

// The name is fixed to "n", because most cases are about patterns; those that care set their own.
// Without a second address the alias is a plain host, a domain or a subnet prefix, depending on
// the kind.
CNetworkAlias Net(int kind, std::string host, std::string address, std::string second = "") {
    CNetworkAlias a;
    a.kind = kind;
    a.name = "n";
    a.hostName = std::move(host);
    a.address = std::move(address);
    a.secondAddress = std::move(second);
    return a;
}

// A case carries a function instead of a finished entry, so entries of different classes fit into
// one table and each is built only when its turn comes.
struct LineCase {
    const char* label;
    std::function<std::unique_ptr<CPolicyEntry>()> make;
    const char* line;
};

TEST(EntryLines, EveryKindWritesItsLine) {
    // The aliases are static for two reasons: lambdas with an empty capture list can use them, and
    // the entries, which hold plain pointers to them, never outlive them.
    static CNetworkAlias lan = Net(CNetworkAlias::kSubnet, "", "192.168.1.0", "255.255.255.0");
    static CNetworkAlias any = Net(CNetworkAlias::kSingleHost, "", "0.0.0.0");
    static CNetworkAlias corp = Net(CNetworkAlias::kDomain, ".example.com", "");
    static CServerAlias up5, up4;
    // The blank in the name matters only for the alias line, where it becomes %20. Proxy chains
    // write the host and port of the server, not its name.
    up5.name = "up 5";
    up5.host = "gw1";
    up5.port = 1080;
    up5.version5 = true;
    up4.name = "up4";
    up4.host = "10.0.0.4";
    up4.port = 1081;
    up4.version5 = false;

    const LineCase cases[] = {
        {"permit, every field",
         [] {
             // The fields go out in the order they are set here. The action is left at its
             // default, which writes "permit".
             auto r = std::make_unique<CAccessRule>();
             r->methods = "pwd,null";
             r->commands = "connect";
             r->source = &lan;
             r->destination = &corp;
             r->sourcePorts = "[1024,65535]";
             r->destinationPorts = "80";
             r->users = "@staff";
             r->times = "Work";
             return r;
         },
         "permit pwd,null connect 192.168.1.0/255.255.255.0 .example.com [1024,65535] 80 @staff "
         "Work\n"},
        {"deny, every field empty",
         [] {
             auto r = std::make_unique<CAccessRule>();
             r->action = 1;
             r->source = &any;
             return r;
         },
         "deny - - - - - - - -\n"},
        {"list fields lose their blanks; a blank inside a user name is encoded",
         [] {
             auto r = std::make_unique<CAccessRule>();
             // Blanks beside a comma are dropped, the one inside "bob smith" is part of the name.
             // Left as it is, it would end the field when the line is read back.
             r->users = "alice, bob smith ,@ops";
             r->times = "Night, Work, Weekend";
             r->commands = "connect, bind";
             return r;
         },
         "permit - connect,bind - - - - alice,bob%20smith,@ops Night,Work,Weekend\n"},
        {"filter",
         [] {
             // After the filter's name the fields follow in the order of an access rule; methods,
             // destination, source ports and times are unset here.
             auto r = std::make_unique<CFilterRule>();
             r->filterName = "virus";
             r->commands = "connect";
             r->source = &lan;
             r->destinationPorts = "80";
             r->users = "@staff";
             return r;
         },
         "filter virus - connect 192.168.1.0/255.255.255.0 - - 80 @staff -\n"},
        {"auth",
         [] {
             auto r = std::make_unique<CAuthRule>();
             r->source = &lan;
             r->methods = "pwd";
             return r;
         },
         "auth 192.168.1.0/255.255.255.0 - pwd\n"},
        {"ban writes no methods",
         [] {
             auto r = std::make_unique<CAuthRule>();
             r->ban = true;
             r->source = &corp;
             r->ports = "23";
             // Set on purpose, to show that the ban flag decides and the methods are left out
             // altogether, without even a "-".
             r->methods = "ignored";
             return r;
         },
         "ban .example.com 23\n"},
        {"noproxy",
         [] {
             // A chain without a server is written as noproxy, with "-" in the places of ports,
             // host and server port.
             auto c = std::make_unique<CProxyChain>();
             c->destination = &lan;
             return c;
         },
         "noproxy 192.168.1.0/255.255.255.0 - - -\n"},
        {"sentryd from a version-5 server",
         [] {
             auto c = std::make_unique<CProxyChain>();
             c->destination = &corp;
             c->ports = "80";
             // The word that opens the line comes from the server: version 5 gives "sentryd", and
             // the other case below gives "socks4".
             c->server = &up5;
             return c;
         },
         "sentryd .example.com 80 gw1 1080\n"},
        {"socks4 from a version-4 server",
         [] {
             auto c = std::make_unique<CProxyChain>();
             c->server = &up4;
             return c;
         },
         "socks4 - - 10.0.0.4 1081\n"},
        {"route",
         [] {
             auto r = std::make_unique<CRoute>();
             r->destination = &lan;
             r->interfaceName = "eth0";
             return r;
         },
         "route 192.168.1.0/255.255.255.0 - eth0\n"},
        {"network alias of a subnet prefix",
         [] {
             auto a = std::make_unique<CNetworkAlias>(Net(CNetworkAlias::kSubnet, "", "10.1.0.0"));
             a->name = "my net";
             return a;
         },
         "alias network my%20net 10.1.0.\n"},
        {"network alias with the any mask keeps it",
         [] {
             auto a = std::make_unique<CNetworkAlias>(
                 Net(CNetworkAlias::kSubnet, "", "0.0.0.0", "0.0.0.0"));
             return a;
         },
         "alias network n 0.0.0.0/0.0.0.0\n"},
        {"server alias", [] { return std::make_unique<CServerAlias>(up5); },
         "alias server up%205 gw1 1080 5\n"},
        {"time alias, exact dates",
         [] {
             auto t = std::make_unique<CTimeAlias>();
             t->name = "Xmas";
             t->kind = CTimeAlias::kExact;
             // Month, day and hour are written without padding, minutes and seconds with two
             // digits: 8, 5 and 0 give "8:05:00".
             t->startMonth = 12, t->startDay = 24, t->startYear = 2026, t->startHour = 8;
             t->startMinute = 5, t->startSecond = 0;
             t->endMonth = 1, t->endDay = 2, t->endYear = 2027, t->endHour = 23;
             t->endMinute = 59, t->endSecond = 9;
             return t;
         },
         "alias time Xmas exact 12/24/2026/8:05:00 - 1/2/2027/23:59:09\n"},
        {"time alias, days of week in week order",
         [] {
             auto t = std::make_unique<CTimeAlias>();
             t->name = "Weekend";
             t->kind = CTimeAlias::kDays;
             // The days are set from the last to the first but written by index, 0 being Monday,
             // so the order of setting does not show.
             t->days[6] = t->days[5] = t->days[0] = true;
             t->startHour = 0, t->endHour = 23, t->endMinute = 59;
             return t;
         },
         "alias time Weekend days Mon,Sat,Sun 0:00:00 - 23:59:00\n"},
        {"time alias without days leaves the list empty",
         [] {
             // The empty list leaves two blanks in a row after "days"; no "-" stands in for it.
             auto t = std::make_unique<CTimeAlias>();
             t->name = "Never";
             t->kind = CTimeAlias::kDays;
             t->startHour = 9;
             return t;
         },
         "alias time Never days  9:00:00 - 0:00:00\n"},
        {"group alias without description",
         [] {
             auto g = std::make_unique<CGroupAlias>();
             g->name = "staff";
             g->members = "alice, bob,@ops";
             return g;
         },
         "alias group staff - alice,bob,@ops\n"},
        {"group alias description is encoded",
         [] {
             auto g = std::make_unique<CGroupAlias>();
             g->name = "staff";
             g->description = "Office staff #1";
             // Members are stored encoded and written as they are. Encoding them again would turn
             // "%5c" into "%255c". The description is stored plain and encoded on writing.
             g->members = "NT:DOM%5cUsers";
             return g;
         },
         "alias group staff Office%20staff%20%231 NT:DOM%5cUsers\n"},
        {"module without file",
         [] {
             // The "-" for a missing file is quoted like a real file name.
             auto m = std::make_unique<CModuleEntry>();
             m->name = "pwd";
             m->parameters = "realm=office";
             return m;
         },
         "module pwd \"-\" realm=office\n"},
        {"module file holding a double quote is single-quoted",
         [] {
             auto m = std::make_unique<CModuleEntry>();
             m->name = "odd";
             // The quote character is chosen by what the name contains. With no parameters, the
             // blank that would come before them is still written.
             m->file = "/opt/a\"b.so";
             return m;
         },
         "module odd '/opt/a\"b.so' \n"},
        {"timeout",
         [] {
             auto t = std::make_unique<CTimeoutSetting>();
             t->value = 2;
             t->unit = CTimeoutSetting::kHours;
             return t;
         },
         "timeout 2 hours\n"},
        {"timeout in fortnights carries an empty line",
         [] {
             auto t = std::make_unique<CTimeoutSetting>();
             t->value = 1;
             // The expected text ends in two line ends: the extra empty line belongs to this unit
             // and is absent for hours.
             t->unit = CTimeoutSetting::kFortnights;
             return t;
         },
         "timeout 1 fortnights\n\n"},
        {"variable name in upper case, value as stored",
         [] {
             auto v = std::make_unique<CVariable>();
             v->name = "socks5_ping";
             // The two blanks in a row must survive, because the value is free text and not a list
             // of words.
             v->value = "ping  -c 2";
             return v;
         },
         "set SOCKS5_PING ping  -c 2\n"},
        {"variable with an empty value writes no value",
         [] {
             auto v = std::make_unique<CVariable>();
             v->name = "X";
             return v;
         },
         "set X\n"},
        {"unmatched line",
         [] {
             auto u = std::make_unique<CUnmatchedLine>();
             // Only the line end is added; the leading blanks stay, even though the rest looks
             // like a rule.
             u->text = "  permit - - - - - -";
             return u;
         },
         "  permit - - - - - -\n"},
    };
    for (const LineCase& c : cases) EXPECT_EQ(c.make()->GetConfigLine(), c.line) << c.label;
}

TEST(EntryLines, HostPatterns) {
    struct Case {
        CNetworkAlias alias;
        const char* pattern;      // GetPattern
        const char* filePattern;  // in the alias line
    };
    const Case cases[] = {
        {Net(CNetworkAlias::kSingleHost, "gw-1", "10.0.0.1"), "gw-1", "gw-1"},
        {Net(CNetworkAlias::kSingleHost, "", "10.0.0.1"), "10.0.0.1", "10.0.0.1"},
        {Net(CNetworkAlias::kSingleHost, "", "0.0.0.0"), "", "0.0.0.0"},
        {Net(CNetworkAlias::kDomain, ".example.com", ""), ".example.com", ".example.com"},
        {Net(CNetworkAlias::kRange, "", "10.0.0.1", "10.0.0.9"), "10.0.0.1-10.0.0.9",
         "10.0.0.1-10.0.0.9"},
        // IPv4 patterns, which never match an IPv6 address: not "-", which matches both.
        {Net(CNetworkAlias::kRange, "", "0.0.0.0", "0.0.0.0"), "0.0.0.0-0.0.0.0",
         "0.0.0.0-0.0.0.0"},
        {Net(CNetworkAlias::kSubnet, "", "10.1.0.0"), "10.1.0.", "10.1.0."},
        {Net(CNetworkAlias::kSubnet, "", "10.1."), "10.1.", "10.1."},
        {Net(CNetworkAlias::kSubnet, "", "10.1.", "255.255.0.0"), "10.1.0/255.255.0.0",
         "10.1.0/255.255.0.0"},
        // The server reads a zero mask as every address: it is written, never dropped.
        {Net(CNetworkAlias::kSubnet, "", "10.1.0.0", "0.0.0.0"), "10.1.0.0/0.0.0.0",
         "10.1.0.0/0.0.0.0"},
        {Net(CNetworkAlias::kSubnet, "", "0.0.0.0", "0.0.0.0"), "0.0.0.0/0.0.0.0",
         "0.0.0.0/0.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.alias.GetPattern(), c.pattern) << c.filePattern;
        EXPECT_EQ(c.alias.FilePattern(), c.filePattern);
    }
}

// A module nobody could identify is labelled by what names it, never by the "-" of its file.
TEST(Names, UnidentifiedModuleLabel) {
    // The label is the last part of the path, cut at its first dot: "libcache.so.1" gives
    // "libcache". A dot in front does not cut, or ".hidden" would leave nothing. For "-" and no
    // file, the entry's name is taken.
    const std::pair<const char*, const char*> cases[] = {
        {"-", "pwd"},
        {"", "pwd"},
        {"/usr/lib/sentryd/modules/radius.so", "radius"},
        {"libcache.so.1", "libcache"},
        {"/opt/.hidden", ".hidden"},
    };
    for (const auto& [file, label] : cases) {
        CModuleEntry e;
        e.name = "pwd";
        e.file = file;
        // Called after name and file are set, since the label is made from them.
        e.SetUnidentified();
        EXPECT_EQ(e.displayName, label) << file;
    }
}

TEST(Names, EncodeAndDecode) {
    EXPECT_EQ(EncodeName("Office staff #1 100%"), "Office%20staff%20%231%20100%25");
    EXPECT_EQ(EncodeName("a+b-c.d/e@f_g09"), "a+b-c.d/e@f_g09");
    // A comma has to be encoded, because an unencoded one would split a member list in two.
    EXPECT_EQ(EncodeName("DOM\\Users,x"), "DOM%5cUsers%2cx");
    // A char may be signed, so the byte has to be taken as unsigned to give two hex digits.
    EXPECT_EQ(EncodeName("\xe9"), "%e9");
    // Decoding takes hex digits in either case, while encoding writes lower case.
    EXPECT_EQ(DecodeName("Office%20staff%2C%2c"), "Office staff,,");
    // A "%" without two hex digits stays, as the server's decoding leaves it.
    EXPECT_EQ(DecodeName("100%"), "100%");
    EXPECT_EQ(DecodeName("%zz%4"), "%zz%4");
    // All byte values but 0 go there and back. "%" is among them and works because it is itself
    // encoded, as %25.
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    EXPECT_EQ(DecodeName(EncodeName(every)), every);
    EXPECT_EQ(UnderscoreBlanks("my new alias"), "my_new_alias");
}

// What the editors may write into a port field, after NormaliseList, and alias names.
TEST(Names, PortFieldsAndAliasNames) {
    EXPECT_EQ(NormaliseList(" 80, 443 ,"), "80,443");
    // Outside brackets a blank separates entries like a comma; inside them it is simply dropped.
    // Empty entries vanish, so a list of blanks and commas ends up empty.
    EXPECT_EQ(NormaliseList("[1024, 2048]  80"), "[1024,2048],80");
    EXPECT_EQ(NormaliseList(" , "), "");
    // A field holds one port up to 65535, one service name or one bracketed pair, and the two
    // brackets need not match in shape. Lists are refused, even those NormaliseList itself
    // produces, such as "80,443".
    const struct {
        const char* field;
        bool valid;
    } cases[] = {
        {"", true},       {"-", true},        {"0", true},         {"65535", true},
        {"65536", false}, {"000080", false},  {"http", true},      {"x-1.a_b", true},
        {"1http", false}, {"[1,1023]", true}, {"(80,443)", true},  {"[1,65536]", false},
        {"(1,2]", true},  {"[1,]", false},    {"[,2]", false},     {"[1,2,3]", false},
        {"{1,2}", false}, {"80,443", false},  {"[1,2],80", false}, {"http,ftp", false},
        {"Ù¡", false},  // a non-ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidPortField(c.field), c.valid) << c.field;

    // A NUL means that no character is forbidden. Otherwise the first one from the left is
    // returned: in "a:b%c" that is the colon, not the percent sign.
    EXPECT_EQ(ForbiddenAliasChar("office-1"), '\0');
    EXPECT_EQ(ForbiddenAliasChar("a:b%c"), ':');
    EXPECT_EQ(ForbiddenAliasChar("50%"), '%');
    EXPECT_EQ(ForbiddenAliasChar("x,y"), ',');
    EXPECT_EQ(ForbiddenAliasChar("#1"), '#');
}

// The IPv6 forms of host fields, and the near misses a typing slip gives.
TEST(Names, Ipv6Patterns) {
    // At most one of the three flags is set for a text. A prefix length may have up to three
    // digits and reach 128, so "/032" passes while "/0032" and "/129" do not. Brackets, zone names
    // and ranges with an IPv4 end are refused.
    const struct {
        const char* text;
        bool address, prefix, range;
    } cases[] = {
        {"2001:db8::1", true, false, false},
        {"::1", true, false, false},
        {"::", true, false, false},
        {"::ffff:10.0.0.1", true, false, false},
        {"2001:DB8:0:0:0:0:0:1", true, false, false},
        {"2001:db8::/32", false, true, false},
        {"::/0", false, true, false},
        {"2001:db8::1/128", false, true, false},
        {"2001:db8::/032", false, true, false},
        {"2001:db8::/ffff:ffff::", false, true, false},
        // The server's mask words: "" and "h..." the host alone, "a..." every address.
        {"2001:db8::1/", false, true, false},
        {"2001:db8::1/host", false, true, false},
        {"2001:db8::/all", false, true, false},
        {"2001:db8::-2001:db8::ff", false, false, true},
        {"2001:db8::/129", false, false, false},
        {"2001:db8::/0032", false, false, false},
        {"2001:db8::/ffff", false, false, false},
        {"2001:db8::/n", false, false, false},
        {"10.0.0.0/8", false, false, false},
        {"2001:db8::-", false, false, false},
        {"2001:db8::1-10.0.0.1", false, false, false},
        {"[::1]", false, false, false},
        {"fe80::1%eth0", false, false, false},
        {"2001:db8:::1", false, false, false},
        {"1:2:3:4:5:6:7:8:9", false, false, false},
        {"10.0.0.1", false, false, false},
        {"gw-1", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIpv6Address(c.text), c.address) << c.text;
        EXPECT_EQ(IsIpv6Network(c.text), c.prefix) << c.text;
        // This one returns the position of the dash, with npos for "not a range", so the result is
        // turned into a yes or no first.
        EXPECT_EQ(Ipv6RangeDash(c.text) != std::string_view::npos, c.range) << c.text;
        // The general check must agree with the three special ones, so a form added to one of them
        // has to be accepted here too.
        EXPECT_EQ(IsIpv6Pattern(c.text), c.address || c.prefix || c.range) << c.text;
    }
}

TEST(KeptLines, AnEditWritesTheFieldsAndAPatchKeepsTheLine) {
    CNetworkAlias any = Net(CNetworkAlias::kSingleHost, "", "0.0.0.0");
    CAccessRule rule;
    rule.action = 1;
    rule.source = &any;
    rule.destination = &any;
    rule.times = "Work";
    // The line is kept after the fields are set, because changing a field later drops it. It
    // differs on purpose from what the fields would write, which is "deny" and "-" for the source.
    rule.KeepVerbatim("d - - 0.0.0.0 - - - - Work");
    EXPECT_TRUE(rule.IsVerbatim());
    EXPECT_EQ(rule.GetConfigLine(), "d - - 0.0.0.0 - - - - Work\n");

    CAccessRule copy = rule;  // an editor's copy carries the kept line along
    rule.times = "Office";
    rule.PatchVerbatimWord(8, "Office");
    EXPECT_EQ(rule.GetConfigLine(), "d - - 0.0.0.0 - - - - Office\n");

    // Plain assignment is enough to give up the kept line; no call is needed. The line then comes
    // from the fields, and it still says Work, because the copy was taken before the rename.
    copy.destinationPorts = "80";
    EXPECT_FALSE(copy.IsVerbatim());
    EXPECT_EQ(copy.GetConfigLine(), "deny - - - - - 80 - Work\n");
}

}  // namespace
}  // namespace document
