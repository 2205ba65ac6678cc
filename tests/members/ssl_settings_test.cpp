// The SSL modules' parameters, the secondary authentication text, the confirmations and the
// stored password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "admin/gui/modules/ssl_config_settings.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

using namespace ruleadm::ssl;
namespace str = ruleadm::str;

// ReadSettings fills in every default itself, so an empty parameter text is a valid configuration.
// The second argument picks the role, false for the client and true for the server, and the third
// is the directory put in front of the cache file names.
TEST(SslSettings, EmptyParametersGiveTheDefaultsAndWriteThemBack) {
    const SslSettings client = ReadSettings("", false, "/run/sentryd/");
    EXPECT_EQ(client.allowRc4, 28);
    EXPECT_EQ(client.allowDes, 224);
    EXPECT_EQ(client.allowNull, 0);
    EXPECT_FALSE(client.allowDh);
    EXPECT_EQ(client.cacheLifetimeHours, 12);
    EXPECT_EQ(client.maxChainLength, 2);
    EXPECT_EQ(client.compress, 1);
    EXPECT_EQ(client.cacheFile, "/run/sentryd/sslclntdata");
    // Lifetimes are kept in hours but written in seconds: 12 * 3600 = 43200. Items with nothing to
    // say are left out, here the zero allownull mask, the two false flags and the empty file
    // names. Each item brings its own leading space, so the text starts with one.
    EXPECT_EQ(WriteParameters(client, false),
              " allowrc4=28 allowdes=224 cachelifetime=43200 cachefile=\"/run/sentryd/sslclntdata\""
              " maxchainlen=2 compress=1");

    // The server gets another cache name from the same directory, plus a user cache file.
    const SslSettings server = ReadSettings("", true, "/run/sentryd/");
    EXPECT_EQ(server.cacheFile, "/run/sentryd/sslsvrdata");
    EXPECT_EQ(server.userCacheFile, "/run/sentryd/sslsvruser");
}

TEST(SslSettings, ValuesReadAreWrittenBackInTheFixedOrder) {
    // The items stand in a different order from the output and mix double quotes, single quotes
    // and none. Each piece of the literal ends in a space, because the compiler joins the pieces
    // and the items would otherwise run together. In "5x" the reader takes the leading digits and
    // drops the rest.
    const std::string in =
        "compress=-1 checkcertname=0 maxchainlen=5x allowdh=0 allowrc4=8 timeout=30 "
        "cachesize=100 cachelifetime=7200 certfile=\"/etc/c.pem\" rootfile='/etc/r.pem' "
        "cachefile=/tmp/x subauth=\"ssl+a,b\" usercachefile=/u";
    const SslSettings client = ReadSettings(in, false, "/d/");
    EXPECT_EQ(client.allowRc4, 8);
    EXPECT_EQ(client.allowDes, 0);  // one mask set: no defaults for the others
    EXPECT_TRUE(client.allowDh);    // any occurrence sets the flag, even "=0"
    EXPECT_TRUE(client.checkCertName);
    EXPECT_EQ(client.maxChainLength, 5);
    // The client text leaves out subauth and usercachefile, though both were in the input. All
    // file names come back in double quotes, whatever the input used. 7200 seconds are exactly two
    // hours, so the trip through the hours field loses nothing.
    EXPECT_EQ(WriteParameters(client, false),
              " allowrc4=8 allowdh=1 certfile=\"/etc/c.pem\" rootfile=\"/etc/r.pem\" timeout=30"
              " cachelifetime=7200 cachesize=100 cachefile=\"/tmp/x\" maxchainlen=5 compress=-1"
              " checkcertname=1");
    const SslSettings server = ReadSettings(in, true, "/d/");
    // From the same input the server keeps subauth and usercachefile, placed before maxchainlen,
    // and drops checkcertname.
    EXPECT_EQ(WriteParameters(server, true),
              " allowrc4=8 allowdh=1 certfile=\"/etc/c.pem\" rootfile=\"/etc/r.pem\" timeout=30"
              " cachelifetime=7200 cachesize=100 cachefile=\"/tmp/x\" subauth=\"ssl+a,b\""
              " usercachefile=\"/u\" maxchainlen=5 compress=-1");
}

TEST(SslSettings, SecondaryAuthenticationText) {
    struct Case {
        const char* text;
        bool enabled;
        ClientCertificates certificates;
        std::vector<std::string> methods;
    };
    // The character after a leading "ssl" decides: "+" makes client certificates required, a comma
    // makes them optional, and "ssl" alone counts as required. The word matches in either case and
    // may also stand later in the list. It never appears among the methods, which are split at
    // commas, blanks and tabs.
    const Case cases[] = {
        {"", false, ClientCertificates::kNever, {}},
        {"ssl", true, ClientCertificates::kRequired, {}},
        {"SSL+a,b", true, ClientCertificates::kRequired, {"a", "b"}},
        {"ssl,a b\tc", true, ClientCertificates::kOptional, {"a", "b", "c"}},
        {"a,ssl", true, ClientCertificates::kOptional, {"a"}},
        {"a,b", true, ClientCertificates::kNever, {"a", "b"}},
    };
    for (const Case& c : cases) {
        const SubAuth r = ReadSubAuth(c.text);
        EXPECT_EQ(r.enabled, c.enabled) << c.text;
        EXPECT_EQ(r.certificates, c.certificates) << c.text;
        EXPECT_EQ(r.methods, c.methods) << c.text;
    }
    // The writer puts "ssl" first and expresses the choice by the separator, so ReadSubAuth gets
    // the same choice back.
    EXPECT_EQ(WriteSubAuth(ClientCertificates::kRequired, {"a", "b"}), "ssl+a,b");
    EXPECT_EQ(WriteSubAuth(ClientCertificates::kOptional, {"a", "b"}), "ssl,a,b");
    EXPECT_EQ(WriteSubAuth(ClientCertificates::kNever, {"a", "b"}), "a,b");
}

TEST(SslSettings, RefusalsAndWarnings) {
    // One settings object is changed step by step, so each check depends on the assignments above
    // it.
    SslSettings s = ReadSettings("", true, "/d/");
    EXPECT_EQ(Refusal(s, true),
              str::kSslNeedCertificate);  // server without Diffie-Hellman and certificate
    // The same settings pass for a client, which needs neither a certificate nor Diffie-Hellman.
    EXPECT_EQ(Refusal(s, false), str::kNoString);
    s.allowDh = true;
    EXPECT_EQ(Refusal(s, true), str::kNoString);
    // With the null ciphers alone, Diffie-Hellman is not enough for a server. Naming a certificate
    // file below lifts the refusal without any other change.
    s.allowRc4 = s.allowDes = 0;
    s.allowNull = kAllNull;
    EXPECT_EQ(Refusal(s, true), str::kSslNeedCipher);
    s.certFile = "/c.pem";
    EXPECT_EQ(Refusal(s, true), str::kNoString);
    // The vectors are compared element by element, so the order of the warnings is fixed too. The
    // client gets the same three, with the name check added at the end.
    EXPECT_EQ(Warnings(s, true),
              (std::vector<str::Id>{str::kSslWarnAnonymous, str::kSslWarnNullCipher,
                                    str::kSslWarnNoRoots}));
    EXPECT_EQ(Warnings(s, false),
              (std::vector<str::Id>{str::kSslWarnAnonymous, str::kSslWarnNullCipher,
                                    str::kSslWarnNoRoots, str::kSslWarnNoNameCheck}));
    s.allowDh = false;
    s.allowNull = 0;
    s.rootFile = "/r.pem";
    s.checkCertName = true;
    EXPECT_TRUE(Warnings(s, false).empty());
}

TEST(SslPassword, ScramblingSurvivesABytesEqualToTheKey) {
    // Each byte is XORed with the key and written as two hex digits: 'B' ^ 'A' gives 03, 'x' ^ 'B'
    // gives 3a and 'C' ^ 'C' gives 00. As hex, a zero byte cannot cut the stored string short. The
    // password has 28 bytes against 16 in the key, so bytes past the key's end are covered as
    // well.
    const std::string key = "ABCDEFGHIJKLMNOP";
    const std::string password =
        "Bx" + std::string("C") + "longer than sixteen bytes";  // 'C' ^ key[2] == 0
    const std::string stored = Scramble(password, key);
    EXPECT_EQ(stored.substr(4, 2), "00");
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string back;
    ASSERT_TRUE(Unscramble(stored, key, &back));
    EXPECT_EQ(back, password);
    // Two ways to be malformed: an odd number of digits, then an even number of characters that
    // are not hex digits.
    EXPECT_FALSE(Unscramble("abc", key, &back));
    EXPECT_FALSE(Unscramble("zz", key, &back));
}

TEST(SslPassword, StoredInARestrictedKeyWithARandomScramblingKey) {
    testsupport::TempEnvironment env;
    // Starting from true shows that HasPassword clears the flag: a password that was never stored
    // is not an error.
    bool error = true;
    EXPECT_FALSE(HasPassword(true, &error));
    EXPECT_FALSE(error);
    ASSERT_TRUE(StorePassword(true, "s3cret"));
    EXPECT_TRUE(HasPassword(true, &error));
    // Server and client passwords are separate values, so storing one does not make the other
    // appear.
    EXPECT_FALSE(HasPassword(false, &error));

    const auto key = platform::RegGetString(kPasswordKey, kScramblingKeyValue);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 16u);
    // The key is kept as a string value, so its characters stay within printable ASCII without the
    // blank, codes 33 to 126.
    for (char c : *key) EXPECT_TRUE(c > ' ' && c < 127);
    const auto value = platform::RegGetString(kPasswordKey, "Server Password");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->find("s3cret"), std::string::npos);
    std::string back;
    ASSERT_TRUE(Unscramble(*value, *key, &back));
    EXPECT_EQ(back, "s3cret");

    // The same scrambling key serves the next password.
    ASSERT_TRUE(StorePassword(false, "other"));
    // StorePassword must reuse an existing key. A new one would leave the server password stored
    // above undecodable.
    EXPECT_EQ(platform::RegGetString(kPasswordKey, kScramblingKeyValue), key);

    struct stat st {};
    // A registry key is a directory here and its values sit in a file named "values" inside it.
    // Masking with 0777 drops the file type bits, leaving 0700 and 0600: access for the owner
    // alone.
    const std::string dir = env.Registry() + "/Software/Quorvane/Socks5/Modules/SSL";
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/values").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
