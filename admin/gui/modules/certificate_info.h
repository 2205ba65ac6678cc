// Certificate files as the SSL configuration sheet reads and writes them: the entries of a
// PEM or DER file, the subject and issuer in their string form, the information text shown
// for one certificate, and the trusted-roots file. Plain C++ over OpenSSL's libcrypto (the
// X.509 decoding is libcrypto's), without Qt, so tests call it directly.
//
// Distinguished-name string form: the relative distinguished names from the last to the
// first, separated by ", "; attributes within one separated by " + "; each attribute is key,
// "=", value. Keys CN, C, L, ST, O, OU, T for those types of the arc 2.5.4; any other type is
// "OID." and the first three bytes of its encoded identifier as three decimal digits each,
// separated by "." (emailAddress gives "OID.042.134.072"). A value is put in double quotes
// when it begins or ends with white space, holds CR, LF, '"', '#', '+', ',', ';', '<', '=' or
// '>', or two white-space characters in a row.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ruleadm {

struct CertificateEntry {
    std::vector<uint8_t> der;  // the certificate as read
    std::string subject;       // string form above
    std::string issuer;
    std::string serial;  // "0a:1b:..." lower-case, ":" between bytes
    time_t validFrom = 0, validTo = 0;
    std::string checksum;  // MD5 of der, written like the serial (47 characters)
};

using CertificateList = std::vector<CertificateEntry>;

inline constexpr size_t kMaxCertificates = 32;

// Appends the certificates of `path` to `*list` in file order: a file starting with 0x30 and
// a byte with its top bit set is one DER certificate (at most 4096 bytes read); any other
// file is PEM text, whose blocks labelled "CERTIFICATE", "X509 CERTIFICATE" or
// "X.509 CERTIFICATE" become entries. A certificate already in the list (equal DER bytes) or
// one that does not parse is skipped; reading stops at kMaxCertificates entries. False when
// the file cannot be opened (the list is then unchanged).
bool ReadCertificateFile(const std::string& path, CertificateList* list);

// One entry from DER bytes; false when they do not parse as an X.509 certificate.
bool ParseCertificate(const std::vector<uint8_t>& der, CertificateEntry* entry);

// The roots file: per entry "RFC1485-Name: " and the subject, then a PEM block labelled
// "CERTIFICATE" with the DER in base64 lines of 64 characters; every line ends with "\n".
std::string RootsFileText(const CertificateList& list);
// Writes RootsFileText whole or not at all (a temporary file beside `path`, renamed over
// it). False with errno set when it could not be written; the old file is then untouched.
bool WriteRootsFile(const std::string& path, const CertificateList& list);

// The attributes of a subject string as (key, value) pairs, quotes removed; a "," or " + "
// inside quotes belongs to the value.
std::vector<std::pair<std::string, std::string>> SplitDistinguishedName(const std::string& name);

// asctime's 24-character form of a UTC time, without the newline ("Thu Jan  1 00:00:00 1970").
std::string AscTimeUtc(time_t t);

// The text the Certificates page and the Certificate Information dialog show (CR LF lines):
// "Name:", the subject's attributes as "  %2s = %s", "Issuer:" and its attributes, then
// "Serial Number:", "Start Time:", "End Time:" and "Checksum:", each value on a line of its
// own indented by two blanks.
std::string CertificateInfoText(const CertificateEntry& entry);

}  // namespace ruleadm
