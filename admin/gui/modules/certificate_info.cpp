/*
 * Turns certificate files into entries and entries into text. ReadCertificateFile takes a file
 * apart as DER or PEM and passes the blocks to Append, which drops duplicates and lets
 * ParseCertificate fill the fields. The names that NameString builds there are the strings
 * SplitDistinguishedName takes apart again for CertificateInfoText, so the two must agree on
 * separators and quotes. WriteRootsFile goes the other way and puts the text of RootsFileText on
 * disk. Nothing is kept between calls; the list belongs to the caller.
 */
#include "admin/gui/modules/certificate_info.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/net.h"

namespace ruleadm {

namespace {

// A certificate longer than this is cut short and no longer parses, so Append skips it while
// ReadCertificateFile still returns true.
constexpr size_t kMaxDerFile = 4096;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Two digits per byte and a colon before each byte but the first: n bytes give 3n - 1 characters,
// 16 bytes give 47, no bytes an empty string.
std::string HexBytes(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string AttributeKey(const ASN1_OBJECT* object) {
    const unsigned char* id = OBJ_get0_data(object);
    const size_t size = OBJ_length(object);
    // 0x55 0x04 is the encoded start of 2.5.4: the first two numbers share one byte, 2 * 40 + 5 =
    // 85 = 0x55.
    if (size == 3 && id[0] == 0x55 && id[1] == 0x04) {
        switch (id[2]) {
            case 3:
                return "CN";
            case 6:
                return "C";
            case 7:
                return "L";
            case 8:
                return "ST";
            case 10:
                return "O";
            case 11:
                return "OU";
            case 12:
                return "T";
            default:
                break;
        }
    }
    std::string key = "OID";
    for (size_t i = 0; i < 3; ++i) {
        char part[8];
        // An identifier shorter than three bytes is filled up with ".000", so the key keeps its
        // length of 15 characters.
        std::snprintf(part, sizeof part, ".%03u", i < size ? static_cast<unsigned>(id[i]) : 0u);
        key += part;
    }
    return key;
}

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool NeedsQuotes(const std::string& v) {
    // Must come first: front() and back() are undefined on an empty string.
    if (v.empty()) return false;
    if (IsWhite(v.front()) || IsWhite(v.back())) return true;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '\r' || c == '\n' || c == '"' || c == '#' || c == '+' || c == ',' || c == ';' ||
            c == '<' || c == '=' || c == '>')
            return true;
        // "a b" stays bare, "a  b" with two blanks is quoted.
        if (i > 0 && IsWhite(c) && IsWhite(v[i - 1])) return true;
    }
    return false;
}

std::string AttributeValue(const ASN1_STRING* data) {
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, data);
    std::string value;
    // A negative size means the conversion failed. The value is then empty and utf8 still null,
    // which OPENSSL_free accepts.
    if (size >= 0) value.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
    OPENSSL_free(utf8);
    return NeedsQuotes(value) ? "\"" + value + "\"" : value;
}

std::string NameString(const X509_NAME* name) {
    std::string out;
    int previousSet = -1;
    // Runs backwards because the string form starts with the last name part: entries C=US, O=Acme,
    // CN=host give "CN=host, O=Acme, C=US".
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // Attributes with the same set number belong to one relative distinguished name and are
        // joined by " + " instead of a comma.
        if (!out.empty()) out += set == previousSet ? " + " : ", ";
        previousSet = set;
        out += AttributeKey(X509_NAME_ENTRY_get_object(entry)) + "=" +
               AttributeValue(X509_NAME_ENTRY_get_data(entry));
    }
    return out;
}

time_t ToTime(const ASN1_TIME* t) {
    tm parts{};
    // A missing or unreadable time becomes 0, which AscTimeUtc shows as the first second of 1970.
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return 0;
    // The fields are UTC; mktime would read them as local time.
    return timegm(&parts);
}

// A full list, a duplicate and a block that does not parse all leave the list as it is, without
// telling the caller.
void Append(CertificateList* list, const std::vector<uint8_t>& der) {
    if (list->size() >= kMaxCertificates) return;
    for (const CertificateEntry& e : *list)
        if (e.der == der) return;
    CertificateEntry entry;
    if (ParseCertificate(der, &entry)) list->push_back(std::move(entry));
}

bool IsCertificateLabel(const char* label) {
    return strcasecmp(label, "CERTIFICATE") == 0 || strcasecmp(label, "X509 CERTIFICATE") == 0 ||
           strcasecmp(label, "X.509 CERTIFICATE") == 0;
}

}  // namespace

bool ParseCertificate(const std::vector<uint8_t>& der, CertificateEntry* entry) {
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return false;
    // From here on fields are being filled: a false return further down leaves the entry partly
    // written, and Append discards it.
    entry->der = der;
    entry->subject = NameString(X509_get_subject_name(cert.get()));
    entry->issuer = NameString(X509_get_issuer_name(cert.get()));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    const int serialSize = ASN1_STRING_length(serial);
    entry->serial = serialSize > 0
                        ? HexBytes(ASN1_STRING_get0_data(serial), static_cast<size_t>(serialSize))
                        : "00";
    entry->validFrom = ToTime(X509_get0_notBefore(cert.get()));
    entry->validTo = ToTime(X509_get0_notAfter(cert.get()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // Where libcrypto refuses MD5, the certificate is rejected although it parsed.
    if (EVP_Digest(der.data(), der.size(), digest, &digestSize, EVP_md5(), nullptr) != 1)
        return false;
    entry->checksum = HexBytes(digest, digestSize);
    return true;
}

bool ReadCertificateFile(const std::string& path, CertificateList* list) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> head(2);
    in.read(reinterpret_cast<char*>(head.data()), 2);
    // 0x30 opens an ASN.1 sequence and the top bit marks a long-form length. Text that begins with
    // "0" has the same first byte, but its second is plain ASCII without that bit.
    const bool der = in.gcount() == 2 && head[0] == 0x30 && (head[1] & 0x80) != 0;
    in.seekg(0);
    if (der) {
        std::vector<uint8_t> bytes(kMaxDerFile);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kMaxDerFile));
        // gcount holds what was really read, also when the file ended before the buffer was full.
        bytes.resize(static_cast<size_t>(in.gcount()));
        Append(list, bytes);
        return true;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads the string in place without copying, so `text` has to outlive it; being
    // declared first, it is destroyed last.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return false;
    while (list->size() < kMaxCertificates) {
        char* label = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long size = 0;
        // The end of the text and a damaged block both end the loop; entries found before stay in
        // the list.
        if (PEM_read_bio(bio.get(), &label, &header, &data, &size) != 1) break;
        if (IsCertificateLabel(label)) Append(list, std::vector<uint8_t>(data, data + size));
        // PEM_read_bio allocates all three for each block, so they are freed whether or not the
        // label was wanted.
        OPENSSL_free(label);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return true;
}

std::string RootsFileText(const CertificateList& list) {
    std::string out;
    for (const CertificateEntry& e : list) {
        out += "RFC1485-Name: " + e.subject + "\n";
        out += "-----BEGIN CERTIFICATE-----\n";
        // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
        // writes. 100 bytes need 4 * 34 + 1 = 137; n is then 136, written as lines of 64, 64 and
        // 8.
        std::string b64(4 * ((e.der.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), e.der.data(),
                                      static_cast<int>(e.der.size()));
        b64.resize(static_cast<size_t>(n));
        for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
        out += "-----END CERTIFICATE-----\n";
    }
    return out;
}

bool WriteRootsFile(const std::string& path, const CertificateList& list) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // The temporary file sits in the target's directory because rename replaces a file in one step
    // only within one file system.
    std::string temp = dir + "/.roots.XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = RootsFileText(list);
    // Roots are public certificates: readable by the service's user whoever writes them.
    bool ok = fchmod(fd, 0644) == 0 && platform::WriteAll(fd, text) >= 0 && fsync(fd) == 0;
    // Saved at once, since close and unlink may change errno. A close error counts only when the
    // earlier steps succeeded, so the first failure is the one reported.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    if (ok) err = errno;
    unlink(temp.c_str());
    errno = err;
    return false;
}

std::vector<std::pair<std::string, std::string>> SplitDistinguishedName(const std::string& name) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string piece;
    bool quoted = false;
    auto flush = [&] {
        // The first "=" divides key from value; later ones stay in the value. A piece without "="
        // becomes a key with an empty value, and an empty piece adds nothing.
        const size_t eq = piece.find('=');
        std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        std::string unquoted;
        for (char c : value)
            if (c != '"') unquoted.push_back(c);
        if (!piece.empty()) out.emplace_back(key, unquoted);
        piece.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The quote only switches the mode here and still goes into the piece; flush removes it.
        // O="Acme, Inc", C=US gives (O; Acme, Inc) and (C; US).
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ',') {
            flush();
            if (i + 1 < name.size() && name[i + 1] == ' ') ++i;
            continue;
        }
        if (!quoted && name.compare(i, 3, " + ") == 0) {
            flush();
            // Two here and one from the loop pass over the three characters of " + ".
            i += 2;
            continue;
        }
        piece.push_back(c);
    }
    // No separator follows the last attribute, so it is stored here.
    flush();
    return out;
}

std::string AscTimeUtc(time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm parts{};
    // A time whose year does not fit into tm gives an empty string.
    if (gmtime_r(&t, &parts) == nullptr) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[parts.tm_wday],
                  months[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  1900 + parts.tm_year);
    return text;
}

std::string CertificateInfoText(const CertificateEntry& entry) {
    std::string out;
    auto names = [&out](const char* title, const std::string& name) {
        out += title;
        for (const auto& [key, value] : SplitDistinguishedName(name)) {
            // "%2s": the key right-aligned in two columns, longer keys whole.
            const std::string pad(key.size() < 2 ? 2 - key.size() : 0, ' ');
            // "C" gets one blank of padding and lines up under the last letter of "CN".
            out += "  " + pad + key + " = " + value + "\r\n";
        }
    };
    names("Name:\r\n", entry.subject);
    names("Issuer:\r\n", entry.issuer);
    out += "Serial Number:\r\n  " + entry.serial + "\r\n";
    out += "Start Time:\r\n  " + AscTimeUtc(entry.validFrom) + "\r\n";
    out += "End Time:\r\n  " + AscTimeUtc(entry.validTo) + "\r\n";
    out += "Checksum:\r\n  " + entry.checksum + "\r\n";
    return out;
}

}  // namespace ruleadm
