/*
 * Turns module parameter strings into the dialogs' structs and back. The Read functions run Parse
 * once and then look keys up by name, so an unknown key is dropped and does not come back when the
 * struct is written. The Write functions concatenate text without escaping and rely on values
 * already checked with Unsafe. The HTTP filter is written in pieces instead: one contribution for
 * each page, put together by Join. Nothing is kept between calls apart from the two constant
 * category tables.
 */
#include "admin/gui/modules/module_params.h"

#include <strings.h>
#include <algorithm>
#include <charconv>

namespace ruleadm::params {
namespace {

// The fixed set does not depend on the locale, as isspace would, and any char value may be passed,
// negative ones included.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Comparing the sizes first keeps strncasecmp inside both views, which need not be
// null-terminated.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Makes an absent key and an empty value look the same; readers that must tell them apart call
// Find.
std::string Value(const std::vector<Parameter>& list, std::string_view key) {
    return Find(list, key).value_or(std::string());
}

// The whole text must be the number: "12a", " 12" and "+12" all fail. On failure *out is left
// alone, so the caller's initial value acts as the default.
bool ParseInt(std::string_view text, int low, int high, int* out) {
    if (text.empty()) return false;
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
    *out = v;
    return true;
}

// A double quote inside value would end it early when Parse reads the text back.
std::string Quoted(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + value + "\"";
}

}  // namespace

// Does not fail on any input; odd text just gives odd parameters. For example, a=1 b="x y" c gives
// a with "1", b with "x y" and c with an empty value.
std::vector<Parameter> Parse(std::string_view text) {
    std::vector<Parameter> out;
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        // The search for "=" does not stop at blanks, so a bare word is a parameter of its own
        // only at the end of the text: in "flag file=x" the single key is "flag file".
        const size_t eq = text.find('=', i);
        Parameter p;
        if (eq == std::string_view::npos) {
            p.key = std::string(text.substr(i));
            i = n;
        } else {
            p.key = std::string(text.substr(i, eq - i));
            i = eq + 1;
            if (i < n && (text[i] == '"' || text[i] == '\'')) {
                const char quote = text[i++];
                size_t close = text.find(quote, i);
                if (close == std::string_view::npos) close = n;
                p.value = std::string(text.substr(i, close - i));
                // No blank is needed after a closing quote: a="1"b=2 gives two parameters. Without
                // a closing quote the value takes the rest, and i = n ends the loop.
                i = close < n ? close + 1 : n;
            } else {
                // A blank right after "=" gives an empty value: "a= b=2" yields a with "" and then
                // b with "2".
                const size_t start = i;
                while (i < n && !IsBlank(text[i])) ++i;
                p.value = std::string(text.substr(start, i - start));
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Searches from the end, so the last one given wins: for "a=1 A=2" the value of a is "2".
std::optional<std::string> Find(const std::vector<Parameter>& list, std::string_view key) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (EqualNoCase(it->key, key)) return it->value;
    return std::nullopt;
}

bool IsTrue(std::string_view value) {
    for (const char* word : {"1", "on", "yes", "true"})
        if (EqualNoCase(value, word)) return true;
    return false;
}

bool FindTrue(const std::vector<Parameter>& list, std::string_view key) {
    const auto v = Find(list, key);
    return v && IsTrue(*v);
}

// Returns the offending character itself, so the caller can name it. "a b" gives the blank when
// quoted is false and 0 when it is true.
char Unsafe(std::string_view value, bool quoted) {
    for (char c : value) {
        if (c == '"' || c == '\'' || c == '\n' || c == '\r' || c == '#') return c;
        if (!quoted && IsBlank(c)) return c;
    }
    return 0;
}

UserPassword ReadUserPassword(std::string_view text) {
    const auto list = Parse(text);
    return {Value(list, "username"), Value(list, "password")};
}

std::string Write(const UserPassword& p) {
    return Quoted("username", p.username) + " " + Quoted("password", p.password);
}

PasswordFile ReadPasswordFile(std::string_view text) {
    const auto list = Parse(text);
    // noquery is held inverted: when it is absent or not true, exportInfo is true.
    return {Value(list, "file"), !FindTrue(list, "noquery")};
}

std::string Write(const PasswordFile& p, bool queryOption) {
    std::string out = Quoted("file", p.file);
    if (queryOption && !p.exportInfo) out += " noquery=1";
    return out;
}

NtLogon ReadNtLogon(std::string_view text) {
    const auto list = Parse(text);
    return {FindTrue(list, "global"), FindTrue(list, "userspecified"), !FindTrue(list, "noquery")};
}

// userSpecified is written only together with global; set alone, it is lost. With global off and
// exportInfo on, the result is the empty string.
std::string Write(const NtLogon& p) {
    std::string out;
    if (p.global) {
        out = "global=1";
        if (p.userSpecified) out += " userspecified=1";
    }
    if (!p.exportInfo) out += out.empty() ? "noquery=1" : " noquery=1";
    return out;
}

Netware ReadNetware(std::string_view text) {
    const auto list = Parse(text);
    Netware p;
    p.nds = FindTrue(list, "nds");
    p.username = Value(list, "username");
    p.password = Value(list, "password");
    p.tree = Value(list, "tree");
    // The mere presence of the key turns bindery on, even with an empty list.
    if (const auto servers = Find(list, "servers")) {
        p.bindery = true;
        p.servers = SplitTopics(*servers);
    }
    p.exportInfo = !FindTrue(list, "noquery");
    return p;
}

std::string Write(const Netware& p) {
    std::string out;
    if (p.nds) {
        out = "nds=1";
        // These three values are written without quotes, so a blank inside one would end it on
        // reading. They need the check by Unsafe with quoted set to false.
        if (!p.username.empty()) out += " username=" + p.username;
        if (!p.password.empty()) out += " password=" + p.password;
        if (!p.tree.empty()) out += " tree=" + p.tree;
    }
    if (p.bindery) {
        if (p.nds) out += " ";
        std::string joined;
        for (const std::string& s : p.servers) joined += (joined.empty() ? "" : ",") + s;
        // Written even when the list is empty, because ReadNetware takes bindery from the key's
        // presence.
        out += Quoted("servers", joined);
    }
    if (!p.exportInfo) out += " noquery=1";
    return out;
}

Radius ReadRadius(std::string_view text) {
    const auto list = Parse(text);
    Radius p;
    p.host = Value(list, "host");
    p.secret = Value(list, "secret");
    p.identifier = Value(list, "identifier");
    if (const auto retry = Find(list, "retry")) p.retry = *retry;
    if (const auto cache = Find(list, "cache")) {
        p.cache = true;
        p.cacheFile = *cache;
    }
    if (const auto life = Find(list, "cachelife")) {
        int seconds = 0;
        // A value that is no number, or is negative, keeps the default of "1". Whole hours only:
        // 7200 gives "2", 5400 gives "1", and anything below 3600 gives "0".
        if (ParseInt(*life, 0, 0x7fffffff, &seconds))
            p.lifetimeHours = std::to_string(seconds / 3600);
    }
    p.exportInfo = !FindTrue(list, "noquery");
    return p;
}

bool RetryValid(std::string_view text) {
    int v = 0;
    return ParseInt(text, 0, 32000, &v);
}

bool LifetimeValid(std::string_view text) {
    int v = 0;
    return ParseInt(text, 0, 768, &v);
}

std::string Write(const Radius& p, bool queryOption) {
    std::string out = Quoted("host", p.host) + " " + Quoted("secret", p.secret);
    // ParseInt leaves retry at 0 when the text is invalid, and the key is then left out.
    int retry = 0;
    ParseInt(p.retry, 0, 32000, &retry);
    if (retry != 0) out += " retry=" + std::to_string(retry);
    if (!p.identifier.empty()) out += " " + Quoted("identifier", p.identifier);
    if (queryOption && !p.exportInfo) out += " noquery=1";
    // A cache without a file name is not written at all, so the default name has to be filled in
    // before this call.
    if (queryOption && p.cache && !p.cacheFile.empty()) {
        int hours = 0;
        ParseInt(p.lifetimeHours, 0, 768, &hours);
        // The dialog counts in hours and the parameter in seconds: "2" is written as "7200". The
        // largest valid entry, 768, gives 2764800, well within int.
        out += " " + Quoted("cache", p.cacheFile) + " " +
               Quoted("cachelife", std::to_string(hours * 3600));
    }
    return out;
}

// The keyword is what the parameter string stores; the text only serves for display and for the
// sort in OrderedTopics.
const std::vector<Category>& CyberPatrolCategories() {
    static const std::vector<Category> list = {
        {"violence", "Violence / Profanity"},
        {"partial", "Partial Nudity & Art"},
        {"nudity", "Full Nudity"},
        {"sex", "Sexual Acts / Text"},
        {"gross", "Gross Depictions / Text"},
        {"intolerance", "Racist / Ethnic Impropriety"},
        {"cult", "Satanic / Cult"},
        {"drugs", "Drugs & Drug Culture"},
        {"militant", "Militant / Extremist"},
        {"sexed", "Sex Education"},
        {"gambling", "Gambling / Questionable / Illegal"},
        {"alcohol", "Alcohol, Beer, Wine & Tobacco"},
        {"sports", "Sports & Leisure"},
    };
    return list;
}

// Some keywords, such as "drugs" and "sports", are in both tables, so a stored keyword has a
// meaning only together with its own table.
const std::vector<Category>& WebsterCategories() {
    static const std::vector<Category> list = {
        {"sexual", "Sex"},
        {"drugs", "Illegal Drugs"},
        {"hate", "Hate Speech"},
        {"crime", "Criminal Skills"},
        {"worthless", "Nonbusiness / Worthless"},
        {"sales", "Online Sales / Merchandising"},
        {"gambling", "Gambling or Gambling Information"},
        {"personal", "Personal pages / ads"},
        {"jobs", "Job Search"},
        {"sports", "Sports"},
        {"games", "Games"},
        {"humor", "Humor"},
        {"journal", "Alternative Journals"},
        {"entertain", "Entertainment"},
        {"lifestyle", "Personal Lifestyle"},
        {"extreme", "Extreme / Gross / Indecent"},
        {"chat", "Web Chat"},
        {"invest", "Investing"},
        {"news", "General News"},
        {"opinion", "Politics, Opinion, Religion"},
        {"dating", "Dating and Introduction Service"},
        {"art", "Art and Culture"},
        {"cult", "Cult / Occult"},
        {"webnews", "UseNet News Site"},
        {"selfhelp", "Self Help"},
        {"travel", "Travel"},
        {"nonessential", "NonEssential"},
    };
    return list;
}

// The file keys switch a page on, even when their value is empty. Topics without their file key
// are read but leave the page off.
HttpFilter ReadHttpFilter(std::string_view text) {
    const auto list = Parse(text);
    HttpFilter p;
    if (const auto v = Find(list, "quorvane")) p.own = true, p.ownFile = *v;
    if (const auto v = Find(list, "cpdata")) p.cyberPatrol = true, p.cpFile = *v;
    p.cpTopics = Value(list, "cptopics");
    if (const auto v = Find(list, "websterfile")) p.webster = true, p.websterFile = *v;
    p.websterTopics = Value(list, "webstertopics");
    return p;
}

std::vector<std::string> SplitTopics(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    // The added comma flushes the last word. Empty words are dropped, so "a, b,,c" gives a, b and
    // c.
    for (char c : std::string(text) + ",") {
        if (c == ',' || IsBlank(c)) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// Keywords that are not in categories are dropped. With the Webster table, "sports" and "drugs"
// come out as "drugs, sports", because "Illegal Drugs" sorts before "Sports".
std::string OrderedTopics(const std::vector<Category>& categories,
                          const std::vector<std::string>& checked) {
    std::vector<const Category*> chosen;
    for (const Category& c : categories)
        for (const std::string& k : checked)
            if (EqualNoCase(k, c.keyword)) {
                chosen.push_back(&c);
                // Without the break, a keyword checked twice would add its category twice.
                break;
            }
    // Being stable, the sort keeps the table order for texts that differ only in case.
    std::stable_sort(chosen.begin(), chosen.end(), [](const Category* a, const Category* b) {
        return strcasecmp(a->text, b->text) < 0;
    });
    std::string out;
    for (const Category* c : chosen) out += (out.empty() ? "" : ", ") + std::string(c->keyword);
    return out;
}

std::string OwnContribution(const HttpFilter& p) {
    return p.own ? Quoted("quorvane", p.ownFile) : std::string();
}

// The topics key is written even when no topic is chosen.
std::string CyberPatrolContribution(const HttpFilter& p) {
    return p.cyberPatrol ? Quoted("cpdata", p.cpFile) + " " + Quoted("cptopics", p.cpTopics)
                         : std::string();
}

std::string WebsterContribution(const HttpFilter& p) {
    return p.webster ? Quoted("websterfile", p.websterFile) + " " +
                           Quoted("webstertopics", p.websterTopics)
                     : std::string();
}

std::string Join(const std::vector<std::string>& contributions) {
    std::string out;
    for (const std::string& c : contributions)
        if (!c.empty()) out += (out.empty() ? "" : " ") + c;
    return out;
}

}  // namespace ruleadm::params
