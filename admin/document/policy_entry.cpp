/*
 * Turns each kind of entry into its policy-file line and decides whether the line as read is still
 * the one to write. GetConfigLine compares the entry's present FieldKey with the key taken when
 * the line was kept: equal keys give the kept line, a difference gives Render. Both sides must
 * therefore stay in step, since a field that Render writes but FieldKey omits could change without
 * reaching the file. Rules render their host fields through alias pointers, so those aliases must
 * still be alive when a line is asked for. The helpers at the top supply the encoding, the key
 * format and the fields that several kinds of line share.
 */
#include "admin/document/policy_entry.h"

#include <cstdio>

#include "admin/document/text.h"

namespace document {

using text::Field;
using text::ListField;

// Indexed by the logging level, so the order is fixed: level 0 is "fatal", level 7 "ludicrous".
const std::array<const char*, 8> kLevelWords = {"fatal",   "error", "warning",    "info",
                                                "verbose", "debug", "hyperdebug", "ludicrous"};
// Indexed by CTimeoutSetting::Unit and parallel to the factors in Seconds; a reordering must be
// made in all three places.
const std::array<const char*, 6> kUnitWords = {"seconds", "minutes", "hours",
                                               "days",    "weeks",   "fortnights"};

namespace {

// "%" is not plain, so EncodeName writes it as "%25" and DecodeName can restore it. Commas and
// blanks are not plain either, which keeps an encoded name one word and one list member. The
// ranges are spelled out so that the result does not depend on the locale.
bool IsPlainNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Joins the fields of a key with a separator no field contains.
std::string Key(std::initializer_list<std::string> fields) {
    // The separator follows each field so that text moving between neighbours still changes the
    // key: without it "ab","c" and "a","bc" would both give "abc".
    std::string key;
    for (const std::string& f : fields) {
        key += f;
        key += '\x1f';
    }
    return key;
}

// The key holds the alias's address, not its data: pointing a rule at another alias changes the
// rule's key, editing the alias in place does not.
std::string Ptr(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// A missing alias and one that stands for any address both reach Field as an empty text, so they
// are written alike.
std::string HostField(const CNetworkAlias* alias) {
    return Field(alias ? alias->GetPattern() : std::string());
}

// Minutes and seconds always have two digits.
std::string TwoDigits(int n) {
    return (n >= 0 && n < 10 ? "0" : "") + std::to_string(n);
}

// The hour is not padded: 9, 5, 0 gives "9:05:00".
std::string ClockText(int h, int m, int s) {
    return std::to_string(h) + ":" + TwoDigits(m) + ":" + TwoDigits(s);
}

// The eight fields shared by access and filter lines.
std::string RuleFields(const std::string& methods, const std::string& commands,
                       const CNetworkAlias* source, const CNetworkAlias* destination,
                       const std::string& sourcePorts, const std::string& destinationPorts,
                       const std::string& users, const std::string& times) {
    // The word order is that of the file, and word numbers for PatchVerbatimWord follow from it:
    // in a permit or deny line users are word 7 and times word 8; in a filter line the filter name
    // moves both up by one.
    return ListField(methods, false) + " " + ListField(commands, false) + " " + HostField(source) +
           " " + HostField(destination) + " " + Field(sourcePorts) + " " + Field(destinationPorts) +
           " " + ListField(users, true) + " " + ListField(times, false);
}

}  // namespace

std::string EncodeName(std::string_view name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char ch : name) {
        // Where char is signed, a byte from 0x80 up would be negative and the shift below would
        // index before the start of kHex.
        auto c = static_cast<unsigned char>(ch);
        if (IsPlainNameByte(c)) {
            out += ch;
        } else {
            // "Head Office" becomes "Head%20Office"; a character of several bytes gives one group
            // per byte.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string DecodeName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "100%" and "%4" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // With the loop's own step this passes all three characters. Decoded bytes are not
            // examined again: "%2541" gives "%41", not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string UnderscoreBlanks(std::string_view name) {
    std::string out(name);
    // One underscore per blank, so two blanks in a row give two underscores and the length stays
    // the same.
    for (char& c : out)
        if (c == ' ' || c == '\t') c = '_';
    return out;
}

// --- CPolicyEntry ------------------------------------------------------------------------------

std::string CPolicyEntry::GetConfigLine() const {
    if (IsVerbatim()) return verbatim_ + "\n";
    return Render();
}

bool CPolicyEntry::IsVerbatim() const {
    // The keys are compared on each call, so editors can write the public fields directly without
    // reporting it. A field set back to its old value brings the kept line back.
    return !verbatim_.empty() && FieldKey() == verbatimKey_;
}

void CPolicyEntry::KeepVerbatim(std::string line) {
    verbatim_ = std::move(line);
    // Call this after the last field is filled in: the key is a snapshot, and a field set later
    // would count as an edit.
    verbatimKey_ = FieldKey();
}

void CPolicyEntry::PatchVerbatimWord(size_t index, const std::string& word) {
    if (verbatim_.empty()) return;
    // Spans are start and end offsets into the kept line, so only the word itself is replaced and
    // the spacing around it survives.
    auto spans = text::WordSpans(verbatim_);
    if (index < spans.size()) {
        verbatim_.replace(spans[index].first, spans[index].second - spans[index].first, word);
    }
    // A rename changes a field as well as the word. Change the field first: the key taken here
    // must include it, or the entry would count as edited and be rendered instead.
    verbatimKey_ = FieldKey();
}

void CPolicyEntry::DropVerbatim() {
    verbatim_.clear();
    verbatimKey_.clear();
}

// --- Aliases ------------------------------------------------------------------------------------

std::string CNetworkAlias::FilePattern() const {
    switch (kind) {
        case kSingleHost:
            // The host name wins when both are set; the address is then not written.
            return hostName.empty() ? address : hostName;
        case kDomain:
            return hostName;
        case kRange:
            return address + "-" + secondAddress;
        case kSubnet:
            if (!secondAddress.empty()) {
                // Any mask is written, 0.0.0.0 included: the server reads "a/0.0.0.0" as
                // every address, whereas the prefix form would narrow it.
                std::string network = address;
                if (!network.empty() && network.back() == '.') network += "0";
                return network + "/" + secondAddress;
            }
            if (address.empty()) return "/";  // read from "/": an empty text would not read back
            if (address.size() >= 2 && address.compare(address.size() - 2, 2, ".0") == 0)
                return address.substr(0, address.size() - 1);
            return address;
        default:
            return address;
    }
}

std::string CNetworkAlias::GetPattern() const {
    std::string pattern = FilePattern();
    // Only the built-in alias's own form is "-". "0.0.0.0/0.0.0.0" and "0.0.0.0-0.0.0.0" are
    // IPv4 patterns to the server: "-" would also let every IPv6 address through.
    if (pattern == "0.0.0.0") return {};
    return pattern;
}

std::string CNetworkAlias::Render() const {
    return "alias network " + EncodeName(name) + " " + FilePattern() + "\n";
}

std::string CNetworkAlias::FieldKey() const {
    return Key({std::to_string(kind), name, hostName, address, secondAddress});
}

std::string CServerAlias::Render() const {
    return "alias server " + EncodeName(name) + " " + Field(host) + " " +
           std::to_string(static_cast<unsigned>(port)) + " " + (version5 ? "5" : "4") + "\n";
}

std::string CServerAlias::FieldKey() const {
    return Key({name, host, std::to_string(port), version5 ? "5" : "4"});
}

// Time alias names are written as they are: rules name them in their times field as
// written, and the server compares the two without decoding either.
std::string CTimeAlias::Render() const {
    if (kind == kExact) {
        // The year in four digits: the reader (like the server) takes no other form.
        auto date = [](int m, int d, int y, int h, int mi, int s) {
            std::string year = std::to_string(y);
            if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
            // Month, day and hour are not padded: 7 March 2024 at 9:05 gives "3/7/2024/9:05:00".
            return std::to_string(m) + "/" + std::to_string(d) + "/" + year + "/" +
                   ClockText(h, mi, s);
        };
        return "alias time " + name + " exact " +
               date(startMonth, startDay, startYear, startHour, startMinute, startSecond) + " - " +
               date(endMonth, endDay, endYear, endHour, endMinute, endSecond) + "\n";
    }
    // Same order as the days array, Monday first.
    static const char* const kDayWords[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::vector<std::string> set;
    for (int i = 0; i < 7; ++i)
        if (days[i]) set.emplace_back(kDayWords[i]);
    return "alias time " + name + " days " + text::Join(set, ",") + " " +
           ClockText(startHour, startMinute, startSecond) + " - " +
           ClockText(endHour, endMinute, endSecond) + "\n";
}

std::string CTimeAlias::FieldKey() const {
    std::string d;
    // One digit per day, Monday first: Monday and Friday give "1000100".
    for (bool b : days) d += b ? '1' : '0';
    return Key({name, std::to_string(kind), std::to_string(startYear), std::to_string(startMonth),
                std::to_string(startDay), std::to_string(startHour), std::to_string(startMinute),
                std::to_string(startSecond), std::to_string(endYear), std::to_string(endMonth),
                std::to_string(endDay), std::to_string(endHour), std::to_string(endMinute),
                std::to_string(endSecond), d});
}

std::string CGroupAlias::Render() const {
    // Members may hold blanks inside a name (the server trims only around commas), but never
    // around the commas.
    std::vector<std::string> pieces = text::Split(members, ',');
    for (std::string& p : pieces) p = text::Trim(p);
    // The members already hold encoded names. Encoding the list again would turn the colon of
    // "NT:" and the commas between members into "%" groups.
    return "alias group " + EncodeName(name) + " " + Field(EncodeName(description)) + " " +
           Field(text::Join(pieces, ",")) + "\n";
}

std::string CGroupAlias::FieldKey() const {
    return Key({name, description, members});
}

// --- Rules --------------------------------------------------------------------------------------

std::string CAccessRule::Render() const {
    return std::string(action == 1 ? "deny " : "permit ") +
           RuleFields(methods, commands, source, destination, sourcePorts, destinationPorts, users,
                      times) +
           "\n";
}

// The changed flag is left out: it only concerns the policy view, and setting it must not make the
// entry give up its kept line.
std::string CAccessRule::FieldKey() const {
    return Key({std::to_string(action), methods, commands, Ptr(source), Ptr(destination),
                sourcePorts, destinationPorts, times, users});
}

std::string CFilterRule::Render() const {
    return "filter " + Field(filterName) + " " +
           RuleFields(methods, commands, source, destination, sourcePorts, destinationPorts, users,
                      times) +
           "\n";
}

std::string CFilterRule::FieldKey() const {
    return Key({filterName, methods, commands, Ptr(source), Ptr(destination), sourcePorts,
                destinationPorts, times, users});
}

std::string CAuthRule::Render() const {
    if (ban) return "ban " + HostField(source) + " " + Field(ports) + "\n";
    return "auth " + HostField(source) + " " + Field(ports) + " " + ListField(methods, false) +
           "\n";
}

// The ban flag belongs to the key because it selects the keyword and the number of words.
std::string CAuthRule::FieldKey() const {
    return Key({Ptr(source), ports, methods, ban ? "b" : "a"});
}

std::string CProxyChain::Keyword() const {
    if (!server) return "noproxy";
    return server->version5 ? "sentryd" : "socks4";
}

std::string CProxyChain::Render() const {
    // The two dashes fill the host and port places, so the line has as many words as one with a
    // server.
    if (!server) return "noproxy " + HostField(destination) + " " + Field(ports) + " - -\n";
    return Keyword() + " " + HostField(destination) + " " + Field(ports) + " " +
           Field(server->host) + " " + std::to_string(static_cast<unsigned>(server->port)) + "\n";
}

std::string CProxyChain::FieldKey() const {
    // The server's version decides the keyword, so it belongs to the chain's own state.
    return Key({Ptr(destination), ports, Ptr(server), server && server->version5 ? "5" : "4"});
}

std::string CRoute::Render() const {
    return "route " + HostField(destination) + " " + Field(ports) + " " + Field(interfaceName) +
           "\n";
}

std::string CRoute::FieldKey() const {
    return Key({Ptr(destination), ports, interfaceName});
}

// --- Other lines --------------------------------------------------------------------------------

void CModuleEntry::SetUnidentified() {
    kindFlags = 0;
    methodNumber = 0;
    interfaceVersion = 0;
    // The fallback label is built from name and file, so both must be set before this call.
    displayName = FallbackDisplayName();
    aboutText = "Subitems are modules of unknown type.";
    methodName = name;
    // The handle is only forgotten here; the plug-in code that owns it has to close it.
    libraryHandle = nullptr;
}

std::string CModuleEntry::FallbackDisplayName() const {
    if (file.empty() || file == "-") return name;
    // With no slash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is taken.
    std::string stem = file.substr(file.find_last_of('/') + 1);
    const size_t dot = stem.find('.');
    // Cuts at the first dot, not the last: "/usr/lib/mod_x.so.1" gives "mod_x". A leading dot is
    // kept, since cutting there would leave nothing.
    if (dot != 0 && dot != std::string::npos) stem.erase(dot);
    return stem.empty() ? name : stem;
}

std::string CModuleEntry::Render() const {
    std::string f = file.empty() ? "-" : file;
    // A file that holds a double quote is quoted with single quotes, as the server allows.
    char quote = f.find('"') != std::string::npos ? '\'' : '"';
    return "module " + name + " " + quote + f + quote + " " + parameters + "\n";
}

// Only what the line itself holds. The identification fields are left out, so identifying a module
// after it was read does not alter its line.
std::string CModuleEntry::FieldKey() const {
    return Key({name, file, parameters});
}

long CTimeoutSetting::Seconds() const {
    static const long kFactor[6] = {1, 60, 3600, 86400, 604800, 1209600};
    if (value <= 0) return 0;
    // The default of 15 minutes gives 900. A unit out of range counts as minutes, and Render makes
    // the same choice, so the number and the written line agree.
    return static_cast<long>(value) * kFactor[unit >= 0 && unit < 6 ? unit : 1];
}

std::string CTimeoutSetting::Render() const {
    const char* word = kUnitWords[unit >= 0 && unit < 6 ? unit : 1];
    // The fortnights word has always carried a line end of its own.
    return "timeout " + std::to_string(value) + " " + word + (unit == kFortnights ? "\n\n" : "\n");
}

std::string CTimeoutSetting::FieldKey() const {
    return Key({std::to_string(value), std::to_string(unit)});
}

std::string CVariable::Render() const {
    // Returns early so that a variable without a value leaves no blank at the end of the line.
    if (value.empty()) return "set " + text::Upper(name) + "\n";
    return "set " + text::Upper(name) + " " + value + "\n";
}

// Takes the name as stored, although Render writes it in upper case: a change of case alone counts
// as an edit.
std::string CVariable::FieldKey() const {
    return Key({name, value});
}

std::string CUnmatchedLine::Render() const {
    // Written raw, neither trimmed nor encoded.
    return text + "\n";
}

std::string CUnmatchedLine::FieldKey() const {
    return Key({text});
}

}  // namespace document
