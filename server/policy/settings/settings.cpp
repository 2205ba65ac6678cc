/*
 * Builds, changes and publishes the settings record. ReadSettings starts from the defaults and
 * overlays what the registry holds; ApplySetLine then changes the same record from one line of
 * text, and both share ParseBufferSize and the length limits. Text that gives no usable count or
 * size leaves the value already in the record. Numbers from text pass through a saturating
 * LeadingNumber, so range checks after it cannot be fooled by overflow. The published record sits
 * behind one mutex and is replaced as a whole, never edited.
 */
#include "server/policy/settings/settings.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <arpa/inet.h>

#include "platform/registry.h"
#include "platform/registry_values.h"
#include "platform/zqlog.h"
#include "resources/messages.h"

#ifndef SENTRYD_MODULE_INSTALL_DIR
#define SENTRYD_MODULE_INSTALL_DIR "/usr/local/lib/sentryd/modules"
#endif

namespace policy {
namespace {

// Narrower than the C library's white space: a vertical tab or form feed counts as part of a name
// or value here.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string Cut(std::string_view text, size_t limit) {
    return std::string(text.substr(0, limit));
}

// The decimal number `text` starts with (leading blanks and a sign allowed). Returns false
// when there are no digits. The value saturates at +-(INT64_MAX / 2) so callers can test
// their own bounds without overflow.
bool LeadingNumber(std::string_view text, int64_t* value) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    // The sign is consumed by the i++ inside the comparison, so a digit must follow at once: "- 5"
    // has no number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    constexpr int64_t kCap = INT64_MAX / 2;
    int64_t n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // The test comes before the multiplication, so n * 10 + digit cannot overflow. Once n is
        // kCap the test holds for every later digit and n stays there.
        n = n > (kCap - digit) / 10 ? kCap : n * 10 + digit;
    }
    *value = negative ? -n : n;
    return true;
}

// A count (connections, backlog): a non-negative int, or `current` when the text is not one.
int ParseCount(std::string_view text, int current) {
    int64_t n = 0;
    if (!LeadingNumber(text, &n) || n < 0 || n > INT_MAX) return current;
    return static_cast<int>(n);
}

// SOCKS5_BINDPORT: a number, or a TCP service name; 1080 when neither gives a port.
uint16_t ParsePort(std::string_view text) {
    text = TrimRight(text);
    // A leading digit settles that the text is a number, so n cannot be negative and only the
    // upper bound is tested: 70000 gives 1080 and is not looked up as a service name.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        int64_t n = 0;
        if (LeadingNumber(text, &n) && n <= 65535) return htons(static_cast<uint16_t>(n));
        return htons(1080);
    }
    std::string name(text);
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant lookup works in the local buffer, so concurrent callers share no static
    // result. It can return 0 with found still null when the name is unknown, hence both tests.
    if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr) {
        return static_cast<uint16_t>(found->s_port);  // already in network order
    }
    return htons(1080);
}

// Compares exactly, so the name must already be upper-cased, as ApplySetLine does before it asks.
bool IsInertVariable(std::string_view name) {
    static constexpr const char* kInert[] = {
        "SOCKS5_PRESERVE_STDERR", "SOCKS5_BINDLOCALLYALSO", "SOCKS_TCPTIMEOUT",
        "SOCKS5_UDPBIND",         "SOCKS5_RECVFROMANYONE",  "SOCKS5_NOUDPDISCARDHACK",
        "SOCKS5_LOG_STDERR",      "SOCKS5_LOG_LEVEL",       "SOCKS5_QUIET",
        "SOCKS5_DEBUG",           "SOCKS5_WARNINGS",        "SOCKS5_FAKEALLHOSTS",
        "SOCKS5_LOCALDNSONLY",    "SOCKS5_IDENTFILE",       "SOCKS5_PIDFILE",
        "SOCKS5_NOIDENT",         "SOCKS5_PERMISSIVE",
    };
    for (const char* inert : kInert) {
        if (name == inert) return true;
    }
    return false;
}

// Guards the pointer gCurrent only. The record behind it is const, so a holder of a snapshot reads
// it without the lock.
std::mutex gPublishLock;
std::shared_ptr<const ServerSettings> gCurrent;

// The "/n" after an address at `slash` (npos: none, *bits kept): decimal digits only, at
// most `most`. False for anything else.
bool PrefixLength(std::string_view text, size_t slash, int most, int* bits) {
    if (slash == std::string_view::npos) return true;
    std::string_view length = text.substr(slash + 1);
    int64_t n = 0;
    // LeadingNumber would accept blanks, a sign and trailing text, so the digits are checked
    // first. The length may have no more characters than `most` has digits: with 32, "/24" passes
    // and "/024" does not.
    if (length.empty() || length.size() > std::to_string(most).size() ||
        !std::all_of(length.begin(), length.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        !LeadingNumber(length, &n) || n > most)
        return false;
    *bits = static_cast<int>(n);
    return true;
}

}  // namespace

bool ParseIpv4Prefix(std::string_view text, Ipv4Prefix* out) {
    size_t slash = text.find('/');
    // Without a slash the position is npos and substr takes the whole text, so a plain address
    // needs no case of its own.
    std::string address(text.substr(0, slash));
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    int bits = 32;
    if (!PrefixLength(text, slash, 32, &bits)) return false;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. For /24 the shift
    // is 8 and the mask 0xFFFFFF00.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    uint32_t host = ntohl(a.s_addr);
    if ((host & ~mask) != 0) return false;
    *out = Ipv4Prefix{host, mask};
    return true;
}

// Compares byte by byte until the prefix is used up. For /20 the first two bytes are compared
// whole, the third under 0xF0, and at the fourth left is -4, which ends in a match; /0 matches at
// once. The stored network is not masked here, so its bits beyond the prefix must already be zero,
// as ParseIpv6Prefix ensures.
bool Ipv6Prefix::Contains(const uint8_t* address16) const {
    for (int i = 0; i < 16; ++i) {
        int left = bits - 8 * i;
        if (left <= 0) return true;
        uint8_t mask = left >= 8 ? 0xFF : uint8_t(0xFF << (8 - left));
        if ((address16[i] & mask) != network[i]) return false;
    }
    return true;
}

bool ParseIpv6Prefix(std::string_view text, Ipv6Prefix* out) {
    size_t slash = text.find('/');
    std::string address(text.substr(0, slash));
    in6_addr a{};
    // A v4-mapped address is turned away here, so a caller that tries both parsers cannot store an
    // IPv4 host as an IPv6 entry.
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1 || IN6_IS_ADDR_V4MAPPED(&a)) return false;
    int bits = 128;
    if (!PrefixLength(text, slash, 128, &bits)) return false;
    Ipv6Prefix prefix;
    prefix.bits = bits;
    std::memcpy(prefix.network, a.s6_addr, 16);
    for (int i = 0; i < 16; ++i) {
        int left = bits - 8 * i;
        // Unlike Contains, this loop visits the bytes past the prefix too: their mask is 0, so any
        // bit set there refuses the text.
        uint8_t mask = left >= 8 ? 0xFF : left <= 0 ? 0 : uint8_t(0xFF << (8 - left));
        if ((prefix.network[i] & ~mask) != 0) return false;
    }
    *out = prefix;
    return true;
}

ServerSettings DefaultSettings() {
    ServerSettings settings;
    settings.moduleDirectory = SENTRYD_MODULE_INSTALL_DIR;
    return settings;
}

// Trailing blanks go first so that the last character can be the unit. Only that character is
// looked at, so "16 K" gives 16384 as "16K" does.
int ParseBufferSize(std::string_view text, int fallback) {
    text = TrimRight(text);
    int64_t n = 0;
    // Success here also means that the text is not empty, which text.back() below relies on.
    if (!LeadingNumber(text, &n) || n <= 0) return fallback;
    int64_t factor = 1;
    switch (text.back()) {
        case 'k':
        case 'K':
            factor = 1024;
            break;
        case 'm':
        case 'M':
            factor = 1048576;
            break;
        case 'g':
        case 'G':
            factor = 1073741824;
            break;
        default:
            break;
    }
    // Dividing the limit avoids a product that could overflow. For "4g" the quotient is 1 and 4
    // exceeds it, so the result is clamped; "1g" passes and gives exactly kMaxBufferSize.
    if (n > kMaxBufferSize / factor) return kMaxBufferSize;
    return static_cast<int>(n * factor);
}

ServerSettings ReadSettings(bool* complete) {
    ServerSettings s = DefaultSettings();
    const std::string server = kServerKey;
    bool failed = false;
    // Absent values keep the default; a store that cannot be read is noted.
    auto text = [&failed](const std::string& key, const char* name) -> std::optional<std::string> {
        std::string data;
        platform::LONG rc = platform::RegGetValue(key, name, platform::REG_SZ, &data);
        // Going through c_str() ends the value at its first NUL, so a terminator stored with the
        // data does not become part of the text.
        if (rc == platform::ERROR_SUCCESS) return std::string(data.c_str());
        if (rc != platform::ERROR_FILE_NOT_FOUND) failed = true;
        return std::nullopt;
    };
    auto dword = [&failed](const std::string& key, const char* name) -> std::optional<uint32_t> {
        std::string data;
        platform::LONG rc = platform::RegGetValue(key, name, platform::REG_DWORD, &data);
        // A value that reads well but is not four bytes long falls through to nullopt without
        // setting failed: it counts as absent, not as an unreadable store.
        if (rc == platform::ERROR_SUCCESS && data.size() == 4) {
            uint32_t v;
            std::memcpy(&v, data.data(), 4);
            return v;
        }
        if (rc != platform::ERROR_SUCCESS && rc != platform::ERROR_FILE_NOT_FOUND) failed = true;
        return std::nullopt;
    };

    if (auto v = text(server, "Configuration File")) {
        s.policyFile = Cut(*v, kMaxPolicyPathLength);
    }
    if (auto v = text(server, "Ping")) s.ping = Cut(*v, kMaxProgramLength);
    if (auto v = text(server, "TraceRoute")) {
        s.traceRoute = Cut(*v, kMaxProgramLength);
    }
    if (auto v = text(server, "Module Directory")) s.moduleDirectory = *v;
    if (auto v = text(server, "Metrics Address")) s.metricsAddress = *v;
    if (auto v = dword(server, "Port")) {
        // Only the low 16 bits are used, and they are stored in network byte order like the
        // default.
        s.port = htons(static_cast<uint16_t>(*v & 0xFFFF));
    }
    // A DWORD above INT_MAX would turn negative as an int: such a value keeps the default.
    if (auto v = dword(server, "Maximum Connections"); v && *v <= INT_MAX) {
        s.maxConnections = static_cast<int>(*v);
    }
    if (auto v = dword(server, "Backlog"); v && *v <= INT_MAX) {
        s.backlog = static_cast<int>(*v);
    }
    if (auto v = dword(server, "Negotiating Per Host"); v && *v <= INT_MAX) {
        s.negotiatingPerHost = static_cast<int>(*v);
    }
    if (auto v = text(server, "BufferSize")) {
        s.bufferSize = ParseBufferSize(*v, s.bufferSize);
    }
    if (auto v = dword(server, "Reverse DNS")) s.reverseDns = *v != 0;
    if (auto v = dword(server, "Reverse Service Lookup")) {
        s.reverseServiceLookup = *v != 0;
    }
    if (auto v = dword(server, "IpSpoof")) s.ipSpoof = *v != 0;
    if (auto v = dword(server, "Demand Ident")) s.demandIdent = *v != 0;
    if (auto v = dword(kCommonKey, "UDP Bind")) s.useClientPort = *v != 0;
    if (auto v = dword(server, "IPv6")) s.ipv6 = *v != 0;
    std::string list;
    platform::LONG rc =
        platform::RegGetValue(server, "Proxy Protocol From", platform::REG_MULTI_SZ, &list);
    if (rc == platform::ERROR_SUCCESS) {
        for (const std::string& entry : platform::RegMultiSzStrings(list)) {
            Ipv4Prefix prefix;
            Ipv6Prefix prefix6;
            // The families are tried in turn and kept in separate lists, since FromLoadBalancer
            // and FromLoadBalancer6 each search only their own.
            if (ParseIpv4Prefix(entry, &prefix)) {
                s.proxyProtocolFrom.push_back(prefix);
            } else if (ParseIpv6Prefix(entry, &prefix6)) {
                s.proxyProtocolFrom6.push_back(prefix6);
            }
        }
    } else if (rc != platform::ERROR_FILE_NOT_FOUND) {
        failed = true;
    }
    if (complete) *complete = !failed;
    return s;
}

bool ApplySetLine(ServerSettings& s, std::string_view text, uint32_t protocolLog) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t nameEnd = i;
    while (nameEnd < text.size() && !IsBlank(text[nameEnd])) ++nameEnd;
    std::string name(text.substr(i, nameEnd - i));
    // Makes variable names case-insensitive; the upper-cased form is also the key in
    // inertVariables and the name that is logged.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t valueStart = nameEnd;
    while (valueStart < text.size() && IsBlank(text[valueStart])) ++valueStart;
    // Trailing blanks stay in the value. The port and size parsers trim them, while program texts
    // and inert values keep them.
    std::string_view value = text.substr(valueStart);

    if (name == "SOCKS5_BINDPORT") {
        s.port = ParsePort(value);
    } else if (name == "SOCKS5_MAXCHILD") {
        // Passing the present value as the fallback means that a malformed count keeps what the
        // registry or an earlier line gave.
        s.maxConnections = ParseCount(value, s.maxConnections);
    } else if (name == "SOCKS5_BACKLOG") {
        s.backlog = ParseCount(value, s.backlog);
    } else if (name == "SOCKS5_BUFFER_SIZE") {
        s.bufferSize = ParseBufferSize(value, s.bufferSize);
    } else if (name == "SOCKS5_PING") {
        s.ping = Cut(value, kMaxProgramLength);
    } else if (name == "SOCKS5_TRACEROUTE") {
        s.traceRoute = Cut(value, kMaxProgramLength);
    } else if (name == "SOCKS5_AUDIT_ROOT") {
        s.auditRoot = Cut(value, kMaxProgramLength);
    } else if (name == "SOCKS5_NOREVERSEMAP") {
        s.reverseDns = false;  // flag variables ignore their value, "0" included
    } else if (name == "SOCKS5_NOSERVICENAME") {
        s.reverseServiceLookup = false;
    } else if (name == "SOCKS5_NOIPSPOOF") {
        s.ipSpoof = false;
    } else if (name == "SOCKS5_DEMANDIDENT") {
        s.demandIdent = true;
    } else if (name == "SOCKS5_USECLIENTSPORT") {
        s.useClientPort = true;
    } else if (name == "SOCKS5_TRUST_SOCKS4_USERID") {
        s.trustSocks4UserId = true;
    } else if (name == "SOCKS5_IPV6") {
        s.ipv6 = true;
    } else if (IsInertVariable(name)) {
        // A repeated variable overwrites its earlier value, so the last line wins.
        s.inertVariables[name] = std::string(value);
    } else {
        zqlog::Log(protocolLog, msg::kConfUnknownVariable, name.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<const ServerSettings> CurrentSettings() {
    std::lock_guard<std::mutex> lock(gPublishLock);
    // The defaults are created under the same lock, so threads that race on the first call share
    // one record, and a record already published is not replaced.
    if (!gCurrent) gCurrent = std::make_shared<const ServerSettings>(DefaultSettings());
    return gCurrent;
}

void PublishSettings(ServerSettings settings) {
    // The record is moved and allocated before the lock is taken, so readers wait only for the
    // pointer exchange.
    auto next = std::make_shared<const ServerSettings>(std::move(settings));
    std::lock_guard<std::mutex> lock(gPublishLock);
    gCurrent = std::move(next);
}

}  // namespace policy
