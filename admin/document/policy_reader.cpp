// Reading a policy file into the document.
//
// The reader follows the server's reading of each line wherever the two could disagree, so
// that loading and saving a file leaves every decision of the server as it was:
// - "#" starts a comment only as the first character of a line; a line beginning with white
//   space is ignored by the server and kept here as an unmatched line, as written;
// - the first word selects the keyword ignoring case, as a whole word or its one-letter
//   abbreviation; "permitx" or a keyword alone matches nothing and is kept unmatched;
// - a rule whose fields the entry cannot reproduce exactly keeps its line, in its place among
//   the rules (CPolicyEntry::KeepVerbatim);
// - values that run to the end of the line (set values, module parameters, logging files,
//   group members) are taken from the line as written, not from its normalised form.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "admin/document/fields.h"
#include "admin/document/policy_doc.h"
#include "admin/document/text.h"

namespace document {

using text::Words;

namespace {

enum class Keyword {
    kNone,
    kPermit,
    kDeny,
    kRoute,
    kSocks4,
    kSentryd,
    kNoproxy,
    kAuth,
    kBan,
    kSet,
    kFilter,
    kModule,
    kAlias,
    kTimeout,
    kLogging
};

struct KeywordRow {
    const char* word;
    const char* abbreviation;
    Keyword keyword;
};

// The server's keyword table, in its matching order.
constexpr KeywordRow kKeywords[] = {
    {"permit", "p", Keyword::kPermit},   {"deny", "d", Keyword::kDeny},
    {"route", "r", Keyword::kRoute},     {"socks4", "4", Keyword::kSocks4},
    {"sentryd", "5", Keyword::kSentryd}, {"noproxy", "n", Keyword::kNoproxy},
    {"auth", "a", Keyword::kAuth},       {"ban", "b", Keyword::kBan},
    {"set", "s", Keyword::kSet},         {"filter", "f", Keyword::kFilter},
    {"module", "m", Keyword::kModule},   {"alias", "l", Keyword::kAlias},
    {"timeout", "t", Keyword::kTimeout}, {"logging", "g", Keyword::kLogging},
};

Keyword Classify(const std::string& firstWord) {
    std::string w = text::Lower(firstWord);
    for (const KeywordRow& row : kKeywords)
        if (w == row.word || w == row.abbreviation) return row.keyword;
    return Keyword::kNone;
}

std::string Get(const std::vector<std::string>& words, size_t i) {
    if (i >= words.size() || words[i] == "-") return {};
    return words[i];
}

// The words of the line as the entry would write them, for comparison with the line read:
// `fields` are the words after the keyword, `count` the fields the line kind has, of which
// the first `required` must be present (a missing host fails the server's field).
struct Expect {
    std::vector<std::string> words;
    bool exact = true;
};

Expect Expected(const std::string& keyword, const std::vector<std::string>& words, size_t count,
                size_t required) {
    Expect e;
    std::vector<std::string> fields(words.begin() + 1, words.end());
    if (fields.size() < required || fields.size() > count) e.exact = false;
    fields.resize(count, "-");
    e.words.push_back(keyword);
    e.words.insert(e.words.end(), fields.begin(), fields.end());
    return e;
}

// Keeps the line when the entry would write anything else.
void Settle(CPolicyEntry& entry, const Expect& expect, const std::string& raw) {
    std::string rendered = entry.Render();
    rendered.pop_back();  // the line end
    if (!expect.exact || Words(rendered) != expect.words) entry.KeepVerbatim(raw);
}

// --- Time aliases, read as the server reads them --------------------------------------------

// Leading decimal digits of s from pos; false without any.
bool Number(std::string_view s, size_t& pos, int& out, size_t* digits = nullptr) {
    size_t b = pos;
    long n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        n = n > INT_MAX / 10 ? INT_MAX : n * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == b) return false;
    out = static_cast<int>(n > INT_MAX ? INT_MAX : n);
    if (digits) *digits = pos - b;
    return true;
}

bool Expect1(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

bool Clock(std::string_view s, size_t& pos, int& h, int& m, int& sec) {
    return Number(s, pos, h) && Expect1(s, pos, ':') && Number(s, pos, m) && Expect1(s, pos, ':') &&
           Number(s, pos, sec);
}

// Tokens of the text split at "-" and white space.
std::vector<std::string> TimeTokens(std::string_view s) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : s) {
        if (c == '-' || text::IsSpace(c)) {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    return tokens;
}

bool ParseTimeAlias(const std::vector<std::string>& words, const std::string& normalized,
                    CTimeAlias& alias) {
    if (words.size() < 4) return false;
    // The server looks time aliases up by the name as written: it decodes nothing here.
    alias.name = words[2];
    std::string kind = text::Lower(words[3]);
    if (kind == "exact") {
        alias.kind = CTimeAlias::kExact;
        std::vector<std::string> tokens = TimeTokens(text::RestAfterWords(normalized, 4));
        if (tokens.size() < 2) return false;
        auto date = [](std::string_view t, int& mo, int& d, int& y, int& h, int& mi, int& s) {
            size_t pos = 0, yearDigits = 0;
            return Number(t, pos, mo) && Expect1(t, pos, '/') && Number(t, pos, d) &&
                   Expect1(t, pos, '/') && Number(t, pos, y, &yearDigits) && yearDigits == 4 &&
                   Expect1(t, pos, '/') && Clock(t, pos, h, mi, s);
        };
        return date(tokens[0], alias.startMonth, alias.startDay, alias.startYear, alias.startHour,
                    alias.startMinute, alias.startSecond) &&
               date(tokens[1], alias.endMonth, alias.endDay, alias.endYear, alias.endHour,
                    alias.endMinute, alias.endSecond);
    }
    if (kind == "days") {
        alias.kind = CTimeAlias::kDays;
        if (words.size() < 5) return false;
        static const char* const kDayWords[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
        for (const std::string& day : text::Split(text::Lower(words[4]), ',')) {
            bool known = false;
            for (int i = 0; i < 7; ++i) {
                if (day == kDayWords[i]) {
                    alias.days[i] = true;
                    known = true;
                }
            }
            if (!known) return false;
        }
        std::vector<std::string> tokens = TimeTokens(text::RestAfterWords(normalized, 5));
        if (tokens.size() < 2) return false;
        size_t p0 = 0, p1 = 0;
        return Clock(tokens[0], p0, alias.startHour, alias.startMinute, alias.startSecond) &&
               Clock(tokens[1], p1, alias.endHour, alias.endMinute, alias.endSecond);
    }
    return false;
}

// --- Network alias patterns -----------------------------------------------------------------

void ClassifyAliasPattern(const std::string& p, CNetworkAlias& alias) {
    bool rangeChars = p.find_first_not_of("0123456789.-") == std::string::npos;
    if (size_t slash = p.find('/'); slash != std::string::npos) {
        alias.kind = CNetworkAlias::kSubnet;
        alias.address = p.substr(0, slash);
        alias.secondAddress = p.substr(slash + 1);
    } else if (p.back() == '.') {
        alias.kind = CNetworkAlias::kSubnet;
        alias.address = p;
    } else if (const size_t dash = rangeChars ? p.find('-') : Ipv6RangeDash(p);
               dash != std::string::npos) {
        alias.kind = CNetworkAlias::kRange;
        alias.address = p.substr(0, dash);
        alias.secondAddress = p.substr(dash + 1);
    } else if (p.front() == '.') {
        alias.kind = CNetworkAlias::kDomain;
        alias.hostName = p;
    } else if (text::ConvertsAsAddress(p) || IsIpv6Address(p)) {
        alias.kind = CNetworkAlias::kSingleHost;
        alias.address = p;
    } else {
        alias.kind = CNetworkAlias::kSingleHost;
        alias.hostName = p;
    }
}

// --- Module lines ---------------------------------------------------------------------------

// name, file and parameters of a module line as the server reads them.
bool SplitModule(std::string_view raw, std::string& name, std::string& file,
                 std::string& parameters) {
    auto words = text::WordSpans(raw);
    if (words.size() < 3) return false;
    name = std::string(raw.substr(words[1].first, words[1].second - words[1].first));
    std::string_view rest = raw.substr(words[2].first);
    size_t end;
    if (rest[0] == '"' || rest[0] == '\'') {
        size_t close = rest.find(rest[0], 1);
        // An opening quotation mark without its closing mark runs to the end of the line.
        if (close == std::string_view::npos) close = rest.size();
        file = std::string(rest.substr(1, close - 1));
        end = close < rest.size() ? close + 1 : close;
    } else {
        end = 0;
        while (end < rest.size() && !text::IsSpace(rest[end])) ++end;
        file = std::string(rest.substr(0, end));
    }
    while (end < rest.size() && text::IsSpace(rest[end])) ++end;
    parameters = std::string(rest.substr(end));
    return true;
}

}  // namespace

std::string CPolicyDoc::NormalizeLine(std::string_view line) {
    return text::Join(Words(line), " ");
}

// One line as the readers of each line kind see it: as written (without its line end), its
// words, and its normalised form.
struct CPolicyDoc::Line {
    std::string raw;
    std::vector<std::string> words;
    std::string normalized;

    // Word i, or the empty text for a missing word or "-".
    std::string Field(size_t i) const { return Get(words, i); }
};

CNetworkAlias* CPolicyDoc::HostField(const Line& line, size_t i) {
    return FindOrAddNetworkAlias(line.Field(i));
}

void CPolicyDoc::KeepUnmatched(const Line& line) {
    auto entry = std::make_unique<CUnmatchedLine>();
    entry->text = line.raw;
    unmatchedLines.push_back(std::move(entry));
}

void CPolicyDoc::ParseLine(std::string_view lineIn) {
    Line line;
    line.raw.assign(lineIn);
    std::string& raw = line.raw;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    if (raw.empty() || raw[0] == '#') return;
    if (text::IsSpace(raw[0])) {
        // The server ignores an indented line, whatever follows.
        if (!text::Trim(raw).empty()) KeepUnmatched(line);
        return;
    }
    line.words = Words(raw);
    Keyword keyword = Classify(line.words[0]);
    if (keyword == Keyword::kNone || line.words.size() < 2) return KeepUnmatched(line);
    line.normalized = NormalizeLine(raw);

    bool read = true;
    switch (keyword) {
        case Keyword::kPermit:
        case Keyword::kDeny:
            ReadAccessRule(line, keyword == Keyword::kDeny);
            break;
        case Keyword::kFilter:
            ReadFilterRule(line);
            break;
        case Keyword::kAuth:
        case Keyword::kBan:
            ReadAuthRule(line, keyword == Keyword::kBan);
            break;
        case Keyword::kRoute:
            ReadRoute(line);
            break;
        case Keyword::kNoproxy:
            ReadNoProxy(line);
            break;
        case Keyword::kSocks4:
        case Keyword::kSentryd:
            ReadProxyChain(line, keyword == Keyword::kSentryd);
            break;
        case Keyword::kModule:
            read = ReadModule(line);
            break;
        case Keyword::kAlias:
            read = ReadAlias(line);
            break;
        case Keyword::kLogging:
            read = ReadLogging(line);
            break;
        case Keyword::kTimeout:
            ReadTimeout(line);
            break;
        case Keyword::kSet:
            ReadSetting(line);
            break;
        case Keyword::kNone:
            read = false;
            break;
    }
    if (!read) KeepUnmatched(line);
}

// The fields an access rule and a filter rule share, from word `first` on.
template <class Rule>
void CPolicyDoc::ReadRuleFields(const Line& line, size_t first, Rule& rule) {
    rule.methods = line.Field(first);
    rule.commands = line.Field(first + 1);
    rule.source = HostField(line, first + 2);
    rule.destination = HostField(line, first + 3);
    rule.sourcePorts = line.Field(first + 4);
    rule.destinationPorts = line.Field(first + 5);
    rule.users = line.Field(first + 6);
    rule.times = line.Field(first + 7);
}

void CPolicyDoc::ReadAccessRule(const Line& line, bool deny) {
    auto rule = std::make_unique<CAccessRule>();
    rule->action = deny ? 1 : 0;
    ReadRuleFields(line, 1, *rule);
    Settle(*rule, Expected(deny ? "deny" : "permit", line.words, 8, 4), line.raw);
    accessRules.push_back(std::move(rule));
}

void CPolicyDoc::ReadFilterRule(const Line& line) {
    auto rule = std::make_unique<CFilterRule>();
    rule->filterName = line.Field(1);
    ReadRuleFields(line, 2, *rule);
    Settle(*rule, Expected("filter", line.words, 9, 5), line.raw);
    filterRules.push_back(std::move(rule));
}

void CPolicyDoc::ReadAuthRule(const Line& line, bool ban) {
    auto rule = std::make_unique<CAuthRule>();
    rule->ban = ban;
    rule->source = HostField(line, 1);
    rule->ports = line.Field(2);
    if (!ban) rule->methods = line.Field(3);
    Settle(*rule, ban ? Expected("ban", line.words, 2, 1) : Expected("auth", line.words, 3, 3),
           line.raw);
    authRules.push_back(std::move(rule));
}

void CPolicyDoc::ReadRoute(const Line& line) {
    auto route = std::make_unique<CRoute>();
    route->destination = HostField(line, 1);
    route->ports = line.Field(2);
    route->interfaceName = line.Field(3);
    // A route without interface stays in force on the server (with its interface failed), so
    // it keeps its place.
    Settle(*route, Expected("route", line.words, 3, 3), line.raw);
    routes.push_back(std::move(route));
}

void CPolicyDoc::ReadNoProxy(const Line& line) {
    auto chain = std::make_unique<CProxyChain>();
    chain->destination = HostField(line, 1);
    chain->ports = line.Field(2);
    Settle(*chain, Expected("noproxy", line.words, 4, 1), line.raw);
    proxyChains.push_back(std::move(chain));
}

void CPolicyDoc::ReadProxyChain(const Line& line, bool version5) {
    auto chain = std::make_unique<CProxyChain>();
    chain->destination = HostField(line, 1);
    chain->ports = line.Field(2);
    // The server list: entries "server [port]" separated by commas. The entry holds the first
    // server; any other form keeps the line.
    std::vector<std::string> entries = text::Split(text::RestAfterWords(line.normalized, 3), ',');
    std::vector<std::string> first = Words(entries[0]);
    // A server written "-" would give an alias that reads back as no server.
    if (!first.empty() && first[0] != "-") {
        long port = first.size() > 1 ? text::LeadingNumber(first[1]) : 0;
        if (port <= 0 || port > 65535) port = 1080;
        chain->server = FindOrAddServerAlias(first[0], static_cast<int>(port), version5);
    }
    Settle(*chain, Expected(version5 ? "sentryd" : "socks4", line.words, 4, 4), line.raw);
    if (!chain->server) chain->KeepVerbatim(line.raw);
    proxyChains.push_back(std::move(chain));
}

bool CPolicyDoc::ReadModule(const Line& line) {
    auto module = std::make_unique<CModuleEntry>();
    if (!SplitModule(line.raw, module->name, module->file, module->parameters)) return false;
    std::string n, f, p;
    std::string rendered = module->Render();
    rendered.pop_back();
    if (!SplitModule(rendered, n, f, p) || n != module->name ||
        f != (module->file.empty() ? "-" : module->file) || p != module->parameters)
        module->KeepVerbatim(line.raw);
    module->SetUnidentified();
    if (identifyModule) identifyModule(*module);
    modules.push_back(std::move(module));
    return true;
}

bool CPolicyDoc::ReadAlias(const Line& line) {
    std::string kind = text::Lower(line.words[1]);
    if (kind == "network") return ReadNetworkAlias(line);
    if (kind == "group") return ReadGroupAlias(line);
    if (kind == "server") return ReadServerAlias(line);
    if (kind == "time") return ReadTimeAlias(line);
    return false;
}

bool CPolicyDoc::ReadNetworkAlias(const Line& line) {
    if (line.words.size() < 4) return false;
    auto alias = std::make_unique<CNetworkAlias>();
    alias->name = DecodeName(line.words[2]);
    ClassifyAliasPattern(std::string(text::RestAfterWords(line.normalized, 3)), *alias);
    std::vector<std::string> expect = {"alias", "network"};
    expect.insert(expect.end(), line.words.begin() + 2, line.words.end());
    std::string rendered = alias->Render();
    rendered.pop_back();
    if (Words(rendered) != expect) alias->KeepVerbatim(line.raw);
    networkAliases.push_back(std::move(alias));
    return true;
}

bool CPolicyDoc::ReadGroupAlias(const Line& line) {
    auto group = std::make_unique<CGroupAlias>();
    group->name = DecodeName(line.Field(2));
    group->description = DecodeName(line.Field(3));
    group->members = text::Trim(text::RestAfterWords(line.raw, 4));
    if (group->name.empty() || group->members.empty()) return false;
    CollectMembers(*group);
    groupAliases.push_back(std::move(group));
    return true;
}

bool CPolicyDoc::ReadServerAlias(const Line& line) {
    auto alias = std::make_unique<CServerAlias>();
    alias->name = DecodeName(line.Field(2));
    alias->host = line.Field(3);
    if (alias->name.empty() || alias->host.empty()) return false;
    long port = text::LeadingNumber(line.Field(4));
    alias->port = port <= 0 || port > 65535 ? 1080 : static_cast<int>(port);
    alias->version5 = line.Field(5) != "4";
    serverAliases.push_back(std::move(alias));
    return true;
}

bool CPolicyDoc::ReadTimeAlias(const Line& line) {
    auto alias = std::make_unique<CTimeAlias>();
    // A time alias the server refuses defines nothing there: it is kept unmatched.
    if (!ParseTimeAlias(line.words, line.normalized, *alias) || alias->name.empty()) return false;
    timeAliases.push_back(std::move(alias));
    return true;
}

bool CPolicyDoc::ReadLogging(const Line& line) {
    // As the server applies it; a line the server refuses changes nothing there.
    const std::vector<std::string>& words = line.words;
    if (words.size() < 4) return false;
    std::string category = text::Lower(words[1]);
    LogSettings* target = category == "system"     ? &systemLog
                          : category == "security" ? &securityLog
                          : category == "misc"     ? &miscLog
                                                   : nullptr;
    int level = -1;
    for (size_t i = 0; i < kLevelWords.size(); ++i)
        if (text::EqualsIgnoreCase(words[2], kLevelWords[i])) level = static_cast<int>(i);
    if (!target || level < 0) return false;
    bool ev = false, tool = false, file = false;
    for (const std::string& d : text::Split(text::Lower(words[3]), ',')) {
        if (d == "system") {
            ev = true;
        } else if (d == "zlog") {
            tool = true;
        } else if (d == "file") {
            file = true;
        } else if (d == "none") {
            ev = tool = file = false;
        } else {
            return false;
        }
    }
    // The file is the rest of the line after one separator.
    const std::string& raw = line.raw;
    auto spans = text::WordSpans(raw);
    std::string path =
        spans[3].second + 1 < raw.size() ? raw.substr(spans[3].second + 1) : std::string();
    if (file && path.empty()) return false;
    *target = LogSettings{level, ev, tool, file, path};
    return true;
}

void CPolicyDoc::ReadTimeout(const Line& line) {
    long value = text::LeadingNumber(line.words[1]);
    char unit = line.words.size() > 2 ? line.words[2][0] : 'm';
    timeout.value = static_cast<int>(value > INT_MAX ? INT_MAX : value);
    // The unit's first letter, either case; anything else is minutes.
    static constexpr struct {
        char letter;
        CTimeoutSetting::Unit unit;
    } kUnits[] = {{'s', CTimeoutSetting::kSeconds},
                  {'h', CTimeoutSetting::kHours},
                  {'d', CTimeoutSetting::kDays},
                  {'w', CTimeoutSetting::kWeeks},
                  {'f', CTimeoutSetting::kFortnights}};
    timeout.unit = CTimeoutSetting::kMinutes;
    for (const auto& u : kUnits)
        if (unit == u.letter || unit == u.letter - 'a' + 'A') timeout.unit = u.unit;
}

void CPolicyDoc::ReadSetting(const Line& line) {
    std::string name = text::Upper(line.words[1]);
    std::string value(text::RestAfterWords(line.raw, 2));
    if (name == "SOCKS5_BINDPORT" && text::IsDigits(value) && text::LeadingNumber(value) > 0 &&
        text::LeadingNumber(value) <= 65535) {
        socksPort = static_cast<int>(text::LeadingNumber(value));
        socksPortInFile = true;
    } else if (name == "SOCKS5_MAXCHILD" && text::IsDigits(value) &&
               text::LeadingNumber(value) > 0 && text::LeadingNumber(value) <= INT_MAX) {
        maxConnections = static_cast<int>(text::LeadingNumber(value));
        maxConnectionsInFile = true;
    } else if (name == "SOCKS5_RECVFROMANYONE") {
        recvFromAnyone = true;
    } else if (name == "SOCKS5_UDPBIND") {
        handleUdpBind = true;
    } else if (name == "SOCKS5_IPV6") {
        ipv6 = true;
    } else if (name == "SOCKS5_PERMISSIVE") {
        permissive = true;
    } else if (name == "SOCKS5_NOREVERSEMAP") {
        reverseLookup = false;
    } else if (name == "SOCKS5_NOIDENT") {
        useIdentd = false;
    } else if (name == "SOCKS5_AUDIT_ROOT") {
        // The value as written: the server takes "-" as a directory name.
        auditRootSet = true;
        auditRoot = value;
    } else {
        // Also a port or maximum the settings cannot hold (a service name, 0): the server
        // reads the line as written.
        auto variable = std::make_unique<CVariable>();
        variable->name = name;
        variable->value = value;
        variables.push_back(std::move(variable));
    }
}

FileResult CPolicyDoc::Load(const std::string& path) {
    if (!path.empty()) filePath = path;
    useIdentd = true;
    reverseLookup = true;
    // Likewise a category without a logging line logs errors to the system log on the server;
    // starting from "none" would silence it on the next save.
    for (LogSettings* log : {&systemLog, &securityLog, &miscLog})
        *log = LogSettings{1, true, false, false, {}};
    FileResult result;

    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        result.message = "cannot open " + filePath + ": " + std::strerror(result.error);
        return result;
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            result.message = "cannot read " + filePath + ": " + std::strerror(result.error);
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The server's text ends at a NUL byte.
    if (size_t nul = content.find('\0'); nul != std::string::npos) content.resize(nul);

    size_t pos = 0;
    bool first = true;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            if (line.substr(0, kHeaderLine.size()) != kHeaderLine) {
                result.oldFormat = true;
                modified_ = true;
                ParseLine(line);
            }
        } else {
            ParseLine(line);
        }
        pos = end + 1;
    }
    Changed();
    return result;
}

}  // namespace document
