// The SSL modules' settings as the configuration sheet edits them, without Qt: reading the
// parameter string into SslSettings with its defaults, writing it back, the secondary
// authentication text, the insecure-combination checks, and the certificate password store.
//
// Thread-safety: the functions keep no state of their own; the password functions go through
// the registry store, which is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "resources/string_ids.h"

namespace ruleadm::ssl {

// Cipher bits of the three suite masks.
enum : int {
    kRc4Sha = 0x04,
    kRc4Md5 = 0x08,
    kRc4Export = 0x10,
    kDesSha = 0x20,
    kTripleDes = 0x40,
    kDesExport = 0x80,
    kNullSha = 0x100,
    kNullMd5 = 0x200,
    kAllRc4 = kRc4Sha | kRc4Md5 | kRc4Export,     // 28
    kAllDes = kDesSha | kTripleDes | kDesExport,  // 224
    kAllNull = kNullSha | kNullMd5,               // 768
};

struct SslSettings {
    int allowRc4 = 0, allowDes = 0, allowNull = 0;
    bool allowDh = false;
    std::string certFile, rootFile;
    int timeout = 0;  // not shown; written back as read
    int cacheLifetimeHours = 12;
    int cacheSize = 0;  // not shown; written back as read
    std::string cacheFile;
    int compress = 1;  // 1 on, -1 off
    int maxChainLength = 2;
    bool checkCertName = false;  // client only
    std::string subAuth;         // server only
    std::string userCacheFile;   // server only
};

// Parses `parameters` (the module's tokenizer; numbers from the leading digits of a value)
// and applies the defaults. The cache files default to `cacheDirectory` followed by
// "sslsvrdata" / "sslclntdata" and "sslsvruser"; the caller passes the
// service's private runtime directory (with its trailing "/"), never a world-writable one.
SslSettings ReadSettings(std::string_view parameters, bool server,
                         const std::string& cacheDirectory);

// The parameter string, every item preceded by a blank, in the fixed order: allowrc4,
// allowdes, allownull (when not 0), allowdh=1, certfile, rootfile (quoted, when set),
// timeout, cachelifetime (hours * 3600), cachesize (when not 0), cachefile, subauth,
// usercachefile (quoted, when set), maxchainlen, compress (when not 0), checkcertname=1
// (client only, when on).
std::string WriteParameters(const SslSettings& s, bool server);

// Client certificates of the server module.
enum class ClientCertificates { kNever = 0, kOptional = 1, kRequired = 2 };

struct SubAuth {
    bool enabled = false;  // any setting read checks "Require Client Authentication"
    ClientCertificates certificates = ClientCertificates::kNever;
    std::vector<std::string> methods;  // the words after the "ssl" marker, lower case
};
// "ssl+a,b" or "ssl": required; another text holding "ssl": optional, that "ssl" removed;
// otherwise never asked for. The rest is split at commas, tabs and blanks.
SubAuth ReadSubAuth(std::string_view text);
// "ssl," (optional) or "ssl+" (required) or nothing, then the methods joined by ",".
std::string WriteSubAuth(ClientCertificates certificates, const std::vector<std::string>& methods);

// Confirming: the refusal (str::kSslNeedCertificate, str::kSslNeedCipher, or str::kNoString
// when none) and the warning lines (str::kSslWarnAnonymous to str::kSslWarnNoNameCheck, in that
// order).
str::Id Refusal(const SslSettings& s, bool server);
std::vector<str::Id> Warnings(const SslSettings& s, bool server);

// --- The certificate password --------------------------------------------------------------
//
// Value "Server Password" or "Client Password" under kPasswordKey, a restricted key
// (0700/0600). Each byte of the password is combined by XOR with byte (i mod 16) of the
// scrambling key, and the result is stored as two lower-case hexadecimal digits per byte, so
// that a byte that scrambles to zero does not end the REG_SZ value. The scrambling key is the
// value "Password Key" of the same key: 16 printable characters drawn at random when the tool
// first stores a password, and read by the module the same way.

inline constexpr const char* kPasswordKey = "Software\\Quorvane\\Socks5\\Modules\\SSL";
inline constexpr const char* kScramblingKeyValue = "Password Key";
const char* PasswordValueName(bool server);

std::string Scramble(std::string_view password, std::string_view key);
// False when `stored` is not an even number of hexadecimal digits.
bool Unscramble(std::string_view stored, std::string_view key, std::string* password);

// Whether a password is stored; false also when the key cannot be read (`*error` set then).
bool HasPassword(bool server, bool* error);
// Creates the restricted key (and the scrambling key on first use) and writes the value.
// False when the key cannot be created or written.
bool StorePassword(bool server, std::string_view password);

}  // namespace ruleadm::ssl
