/*
 * Reads, checks and writes the SSL settings in a parameter string for the client or the server
 * side, and keeps the password apart from it in the registry. ReadSettings fills in defaults and
 * WriteParameters writes the resulting values out, so a round trip makes many defaults explicit.
 * Refusal and Warnings judge the settings without changing them. StorePassword first gets the
 * scrambling key, which is drawn on first use and shared by the client and server passwords, and
 * then stores the output of Scramble beside it.
 */
#include "admin/gui/modules/ssl_config_settings.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include "admin/gui/modules/module_params.h"
#include "platform/registry.h"

namespace ruleadm::ssl {

namespace {

// The leading integer of a value ("12abc" is 12, "-1" is -1), 0 without digits.
int LeadingInt(const std::string& value) {
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
    // Clamped to 0x7fffffff after each digit, so a long run of digits stops at the largest int
    // instead of overflowing the cast at the end.
    long n = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
        n = std::min(n * 10 + (value[i] - '0'), 0x7fffffffL);
    return static_cast<int>(negative ? -n : n);
}

// tolower is undefined for negative values, hence the cast to unsigned char.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Leaves zero out. The blank comes first in each piece, so a finished string starts with one,
// which Parse skips.
void Number(std::string* out, const char* key, int value) {
    if (value != 0) *out += " " + std::string(key) + "=" + std::to_string(value);
}

void Quoted(std::string* out, const char* key, const std::string& value) {
    if (!value.empty()) *out += " " + std::string(key) + "=\"" + value + "\"";
}

}  // namespace

// Does not reject anything: missing or unusable values are replaced by defaults, so the result can
// be shown and written back as it is.
SslSettings ReadSettings(std::string_view parameters, bool server,
                         const std::string& cacheDirectory) {
    const std::vector<params::Parameter> list = params::Parse(parameters);
    auto text = [&](const char* key) { return params::Find(list, key).value_or(std::string()); };
    auto number = [&](const char* key, int fallback) {
        const auto v = params::Find(list, key);
        // The fallback is for an absent key only; a key that is present without digits gives 0.
        return v ? LeadingInt(*v) : fallback;
    };
    SslSettings s;
    s.allowRc4 = number("allowrc4", 0);
    s.allowDes = number("allowdes", 0);
    s.allowNull = number("allownull", 0);
    // Without any cipher chosen, all RC4 and DES ciphers are turned on and the null cipher stays
    // off. An explicit allowrc4=0 counts the same as an absent key here.
    if (s.allowRc4 == 0 && s.allowDes == 0 && s.allowNull == 0) {
        s.allowRc4 = kAllRc4;
        s.allowDes = kAllDes;
    }
    // Any occurrence of the flag keys sets them, whatever their value.
    s.allowDh = params::Find(list, "allowdh").has_value();
    s.checkCertName = !server && params::Find(list, "checkcertname").has_value();
    s.certFile = text("certfile");
    s.rootFile = text("rootfile");
    s.timeout = number("timeout", 0);
    // Seconds become whole hours: 7200 gives 2 and 5400 gives 1. Anything below one hour, negative
    // values included, falls back to 12.
    const int lifetime = number("cachelifetime", 12 * 3600);
    s.cacheLifetimeHours = lifetime / 3600 > 0 ? lifetime / 3600 : 12;
    s.cacheSize = number("cachesize", 0);
    // The default name is appended to cacheDirectory without a separator, so the directory must
    // end in one.
    s.cacheFile = text("cachefile");
    // The names are lower case; the directory keeps its own case, which matters here.
    if (s.cacheFile.empty()) s.cacheFile = cacheDirectory + (server ? "sslsvrdata" : "sslclntdata");
    s.compress = number("compress", 1);
    if (s.compress == 0) s.compress = 1;
    s.maxChainLength = number("maxchainlen", 2);
    if (s.maxChainLength < 2) s.maxChainLength = 2;
    if (server) {
        s.subAuth = text("subauth");
        s.userCacheFile = text("usercachefile");
        if (s.userCacheFile.empty()) s.userCacheFile = cacheDirectory + "sslsvruser";
    }
    return s;
}

std::string WriteParameters(const SslSettings& s, bool server) {
    std::string out;
    Number(&out, "allowrc4", s.allowRc4);
    Number(&out, "allowdes", s.allowDes);
    Number(&out, "allownull", s.allowNull);
    // ReadSettings looks only at whether this key is present, so a cleared flag has to be left
    // out: allowdh=0 would read back as set. The same holds for checkcertname.
    if (s.allowDh) out += " allowdh=1";
    Quoted(&out, "certfile", s.certFile);
    Quoted(&out, "rootfile", s.rootFile);
    Number(&out, "timeout", s.timeout);
    // ReadSettings gives at most 596523 hours, and that times 3600 still fits an int.
    Number(&out, "cachelifetime", s.cacheLifetimeHours * 3600);
    Number(&out, "cachesize", s.cacheSize);
    Quoted(&out, "cachefile", s.cacheFile);
    if (server) {
        Quoted(&out, "subauth", s.subAuth);
        Quoted(&out, "usercachefile", s.userCacheFile);
    }
    Number(&out, "maxchainlen", s.maxChainLength);
    Number(&out, "compress", s.compress);
    if (!server && s.checkCertName) out += " checkcertname=1";
    return out;
}

// "ssl" alone or in front of "+" makes client certificates required; "ssl" found elsewhere makes
// them optional. "ssl+a,b" is required with methods a and b, while "ssl,a" is optional with method
// a. Method names come back in lower case, and empty text leaves enabled at its default.
SubAuth ReadSubAuth(std::string_view textIn) {
    SubAuth r;
    std::string text = Lower(textIn);
    if (text.empty()) return r;
    r.enabled = true;
    std::string rest;
    if (text == "ssl" || text.rfind("ssl+", 0) == 0) {
        r.certificates = ClientCertificates::kRequired;
        rest = text.size() > 3 ? text.substr(4) : std::string();
    } else if (const size_t at = text.find("ssl"); at != std::string::npos) {
        r.certificates = ClientCertificates::kOptional;
        // The comma left behind by the erased "ssl" does no harm, since the loop below skips empty
        // words.
        rest = text.erase(at, 3);
    } else {
        rest = text;
    }
    std::string word;
    // The added comma flushes the last word.
    for (char c : rest + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!word.empty()) r.methods.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return r;
}

// The separator is written even without methods, because it carries the meaning: "ssl," reads back
// as optional, whereas a bare "ssl" would read back as required.
std::string WriteSubAuth(ClientCertificates certificates, const std::vector<std::string>& methods) {
    std::string out = certificates == ClientCertificates::kOptional   ? "ssl,"
                      : certificates == ClientCertificates::kRequired ? "ssl+"
                                                                      : "";
    for (size_t i = 0; i < methods.size(); ++i) out += (i > 0 ? "," : "") + methods[i];
    return out;
}

// Gives the first reason found, or kNoString when there is none. A server needs a certificate
// unless allowDh is set; allowDh without a certificate is refused when the null cipher is the only
// one enabled.
str::Id Refusal(const SslSettings& s, bool server) {
    if (server && !s.allowDh && s.certFile.empty()) return str::kSslNeedCertificate;
    if (s.allowDh && s.certFile.empty() && s.allowNull != 0 && s.allowRc4 == 0 && s.allowDes == 0)
        return str::kSslNeedCipher;
    return str::kNoString;
}

// Collects every warning that applies, unlike Refusal, which stops at the first reason.
std::vector<str::Id> Warnings(const SslSettings& s, bool server) {
    std::vector<str::Id> lines;
    if (s.allowDh) lines.push_back(str::kSslWarnAnonymous);
    if (s.allowNull != 0) lines.push_back(str::kSslWarnNullCipher);
    if (s.rootFile.empty()) lines.push_back(str::kSslWarnNoRoots);
    if (!server && !s.checkCertName) lines.push_back(str::kSslWarnNoNameCheck);
    return lines;
}

// --- Password ------------------------------------------------------------------------------

const char* PasswordValueName(bool server) {
    return server ? "Server Password" : "Client Password";
}

// XORs each byte with the repeating key and writes two hex digits, so the result has no null bytes
// and fits a REG_SZ value. "a" (0x61) with the key "!" (0x21) gives "40". The key must not be
// empty, because the index is taken modulo its size.
std::string Scramble(std::string_view password, std::string_view key) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < password.size(); ++i) {
        const auto b = static_cast<unsigned char>(password[i] ^ key[i % key.size()]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Reverses Scramble: "40" with the key "!" gives "a". Hex digits of either case are accepted. On
// failure *password is left unchanged.
bool Unscramble(std::string_view stored, std::string_view key, std::string* password) {
    if (stored.size() % 2 != 0 || key.empty()) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < stored.size(); i += 2) {
        const int hi = nibble(stored[i]), lo = nibble(stored[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // i counts hex digits, so i / 2 is the byte position that Scramble used for the key.
        out.push_back(static_cast<char>((hi << 4 | lo) ^ key[(i / 2) % key.size()]));
    }
    *password = std::move(out);
    return true;
}

namespace {

// The scrambling key of an open password key, drawn and stored on first use.
bool ScramblingKey(platform::HKEY key, std::string* out) {
    char buffer[64] = {};
    // One byte less than the buffer, so the zero at its end terminates the text even if the stored
    // value has no null.
    platform::DWORD type = 0, size = sizeof buffer - 1;
    if (platform::RegQueryValueEx(key, kScramblingKeyValue, &type, buffer, &size) ==
            platform::ERROR_SUCCESS &&
        type == platform::REG_SZ) {
        *out = buffer;
        // A stored key of any other length is replaced below; values scrambled with the old key
        // can then no longer be read.
        if (out->size() == 16) return true;
    }
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    out->clear();
    // Printable characters from '!' to '~', quotes and backslash aside for readers' sake.
    static const char alphabet[] =
        "!#$%&()*+-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";
    // The - 1 leaves out the array's terminating null, which would cut the key short as a string.
    for (unsigned char r : random) out->push_back(alphabet[r % (sizeof alphabet - 1)]);
    // The key counts only once it is saved; otherwise a password would be scrambled with a key
    // that is lost afterwards.
    return platform::RegSetValueEx(key, kScramblingKeyValue, platform::REG_SZ, out->c_str(),
                                   static_cast<platform::DWORD>(out->size() + 1)) ==
           platform::ERROR_SUCCESS;
}

}  // namespace

// A missing registry key just means no password; any other failure to open it sets *error.
bool HasPassword(bool server, bool* error) {
    *error = false;
    platform::HKEY key = nullptr;
    const platform::LONG rc =
        platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kPasswordKey, &key);
    if (rc == platform::ERROR_FILE_NOT_FOUND) return false;
    if (rc != platform::ERROR_SUCCESS) {
        *error = true;
        return false;
    }
    platform::DWORD type = 0, size = 0;
    const platform::LONG q =
        platform::RegQueryValueEx(key, PasswordValueName(server), &type, nullptr, &size);
    platform::RegCloseKey(key);
    // The size includes the terminating null, so a stored empty string has size 1 and counts as no
    // password.
    return q == platform::ERROR_SUCCESS && size > 1;
}

// Creates the registry key if needed, with restricted access. Failures after that only clear ok,
// so that the handle is closed on every path.
bool StorePassword(bool server, std::string_view password) {
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kPasswordKey, &key,
                                 platform::KeyAccess::Restricted) != platform::ERROR_SUCCESS)
        return false;
    std::string scramblingKey;
    bool ok = ScramblingKey(key, &scramblingKey);
    if (ok) {
        const std::string value = Scramble(password, scramblingKey);
        ok = platform::RegSetValueEx(
                 key, PasswordValueName(server), platform::REG_SZ, value.c_str(),
                 static_cast<platform::DWORD>(value.size() + 1)) == platform::ERROR_SUCCESS;
    }
    platform::RegCloseKey(key);
    return ok;
}

}  // namespace ruleadm::ssl
