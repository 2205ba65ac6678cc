// Certificate files: reading PEM and DER, the name form, the information text and the roots file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "admin/gui/modules/certificate_info.h"
#include "tests/members/test_certificates.h"
#include "tests/support/test_support.h"

namespace {

using namespace ruleadm;
using memberstest::CertificateSpec;
using memberstest::MakeCertificate;
using memberstest::Pem;

constexpr time_t kFrom = 946684800;        // Sat Jan  1 00:00:00 2000
constexpr time_t kTo = 1262304000 + 3723;  // Fri Jan  1 01:02:03 2010

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string WriteBytes(const testsupport::TempEnvironment& env, const std::string& name,
                       const std::vector<uint8_t>& bytes) {
    return env.WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

TEST(Certificates, SubjectSerialValidityAndChecksumOfADerFile) {
    testsupport::TempEnvironment env;
    CertificateSpec shape;
    shape.subject = {{"C", "US"},    {"O", "Acme, Inc"}, {"OU", "Sales"},
                     {"OU", "West"}, {"CN", " Ann"},     {"emailAddress", "ann@acme.example"}};
    shape.plusWithPrevious = {false, false, false, true, false, false};
    shape.serial = 0x0a1b2c;
    shape.from = kFrom;
    shape.to = kTo;
    const std::vector<uint8_t> der = MakeCertificate(shape);
    CertificateList list;
    ASSERT_TRUE(ReadCertificateFile(WriteBytes(env, "one.der", der), &list));
    ASSERT_EQ(list.size(), 1u);
    const CertificateEntry& e = list[0];
    EXPECT_EQ(e.der, der);
    // Last RDN first; " + " inside a multi-valued one; quotes for a comma and a leading blank;
    // a type outside 2.5.4 by its first three identifier bytes. (DER sorts the values of a
    // multi-valued RDN, shorter encodings first: West, then Sales.)
    EXPECT_EQ(e.subject,
              "OID.042.134.072=ann@acme.example, CN=\" Ann\", OU=Sales + OU=West, "
              "O=\"Acme, Inc\", C=US");
    EXPECT_EQ(e.issuer, e.subject);
    EXPECT_EQ(e.serial, "0a:1b:2c");
    EXPECT_EQ(e.validFrom, kFrom);
    EXPECT_EQ(e.validTo, kTo);
    ASSERT_EQ(e.checksum.size(), 47u);
    unsigned char md5[16];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), md5, &n, EVP_md5(), nullptr);
    char first[3];
    std::snprintf(first, sizeof first, "%02x", md5[0]);
    EXPECT_EQ(e.checksum.substr(0, 3), std::string(first) + ":");

    const std::string text = CertificateInfoText(e);
    EXPECT_NE(text.find("Name:\r\n"), std::string::npos);
    EXPECT_NE(text.find("  CN =  Ann\r\n"), std::string::npos);
    EXPECT_NE(text.find("   O = Acme, Inc\r\n"), std::string::npos);
    EXPECT_NE(text.find("   C = US\r\n"), std::string::npos);
    EXPECT_NE(text.find("Serial Number:\r\n  0a:1b:2c\r\n"), std::string::npos);
    EXPECT_NE(text.find("Start Time:\r\n  Sat Jan  1 00:00:00 2000\r\n"), std::string::npos);
    EXPECT_NE(text.find("End Time:\r\n  Fri Jan  1 01:02:03 2010\r\n"), std::string::npos);
    EXPECT_NE(text.find("Checksum:\r\n  " + e.checksum + "\r\n"), std::string::npos);
    EXPECT_LT(text.find("Name:"), text.find("Issuer:"));
}

TEST(Certificates, PemBlocksDuplicatesOtherLabelsAndTheLimit) {
    testsupport::TempEnvironment env;
    auto make = [](long serial) {
        CertificateSpec shape;
        shape.subject = {{"CN", "n" + std::to_string(serial)}};
        shape.serial = serial;
        shape.to = kTo;
        return MakeCertificate(shape);
    };
    const auto a = make(1), b = make(2);
    // A header line, a key block, the old label, a duplicate and a block that does not parse.
    const std::string text = "RFC1485-Name: CN=n1\n" + Pem(a) + Pem({1, 2, 3}, "PUBLIC KEY") +
                             Pem(b, "X509 CERTIFICATE") + Pem(a) + Pem({0x30, 0x03, 1, 2, 3});
    CertificateList list;
    ASSERT_TRUE(ReadCertificateFile(env.WriteFile("mixed.pem", text), &list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].subject, "CN=n1");
    EXPECT_EQ(list[1].subject, "CN=n2");

    // Reading into a list appends; the list stops at 32 entries.
    std::string many;
    for (long i = 3; i < 40; ++i) many += Pem(make(i));
    ASSERT_TRUE(ReadCertificateFile(env.WriteFile("many.pem", many), &list));
    EXPECT_EQ(list.size(), kMaxCertificates);
    EXPECT_EQ(list[2].subject, "CN=n3");

    CertificateList none;
    EXPECT_FALSE(ReadCertificateFile(env.Root() + "/absent.pem", &none));
    EXPECT_TRUE(ReadCertificateFile(env.WriteFile("text.txt", "hello\n"), &none));
    EXPECT_TRUE(none.empty());
}

TEST(Certificates, RootsFileIsWrittenByteForByteAndReadsBack) {
    testsupport::TempEnvironment env;
    CertificateSpec shape;
    shape.subject = {{"O", "Root Authority"}, {"CN", "Root"}};
    shape.to = kTo;
    CertificateList list;
    ASSERT_TRUE(ParseCertificate(MakeCertificate(shape), &list.emplace_back()));
    // A second entry whose DER is 64 bytes of base64 per line exactly, checked below.
    CertificateEntry fake;
    fake.subject = "CN=fake";
    fake.der.assign(96, 0xff);  // 128 base64 characters: two full lines
    list.push_back(fake);

    const std::string path = env.Root() + "/roots.pem";
    ASSERT_TRUE(WriteRootsFile(path, list));
    const std::string written = ReadAll(path);
    EXPECT_EQ(written, RootsFileText(list));
    const std::string b64line(64, '/');
    const std::string expectedTail = "RFC1485-Name: CN=fake\n-----BEGIN CERTIFICATE-----\n" +
                                     b64line + "\n" + b64line + "\n-----END CERTIFICATE-----\n";
    ASSERT_GE(written.size(), expectedTail.size());
    EXPECT_EQ(written.substr(written.size() - expectedTail.size()), expectedTail);
    EXPECT_EQ(
        written.rfind("RFC1485-Name: CN=Root, O=Root Authority\n-----BEGIN CERTIFICATE-----\n", 0),
        0u);
    for (size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LE(end - start, 64u);

    CertificateList back;
    ASSERT_TRUE(ReadCertificateFile(path, &back));
    ASSERT_EQ(back.size(), 1u);  // the fake entry is not a certificate
    EXPECT_EQ(back[0].der, list[0].der);

    // A directory that cannot take the file leaves nothing behind.
    EXPECT_FALSE(WriteRootsFile(env.Root() + "/missing/roots.pem", list));
}

TEST(Certificates, NameSplittingKeepsQuotedSeparators) {
    const auto parts = SplitDistinguishedName("CN=\"a, b\", OU=x + OU=y, C=US");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"CN", "a, b"}));
    EXPECT_EQ(parts[1].second, "x");
    EXPECT_EQ(parts[2].second, "y");
    EXPECT_EQ(parts[3].first, "C");
    EXPECT_EQ(AscTimeUtc(0), "Thu Jan  1 00:00:00 1970");
}

}  // namespace
