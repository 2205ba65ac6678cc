// Certificate subject attributes, the document's renames of members, and the local accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "admin/document/policy_doc.h"
#include "admin/gui/editors/directory_worker.h"
#include "admin/gui/editors/ssl_users_dialog.h"
#include "platform/accounts.h"
#include "tests/support/test_support.h"

namespace {

using namespace ruleadm::subjects;
using Attributes = std::vector<std::string>;

TEST(Subjects, RanksKeysAndValues) {
    // The rank is the place of a key in a subject, and a lower one stands further to the front.
    // Unknown keys share rank 6, behind the country.
    EXPECT_EQ(Rank("CN=\"a\""), 0);
    EXPECT_EQ(Rank("OU=x"), 1);
    EXPECT_EQ(Rank("O=x"), 2);
    EXPECT_EQ(Rank("L=x"), 3);
    EXPECT_EQ(Rank("ST=x"), 4);
    EXPECT_EQ(Rank("C=x"), 5);
    EXPECT_EQ(Rank("cn=x"), 6);  // compared exactly
    EXPECT_EQ(Rank("OID.042.134.072=x"), 6);
    // The quotes are stripped and the comma inside them is kept as part of the value.
    EXPECT_EQ(Value("O=\"Acme, Inc\""), "Acme, Inc");
    EXPECT_TRUE(IsUser({"C=\"US\"", "CN=\"Ann\""}));
    // A user is a subject with a CN key; the letters CN inside another attribute's value do not
    // count.
    EXPECT_FALSE(IsUser({"C=\"US\"", "O=\"CNN\""}));
    EXPECT_EQ(SubjectString({"CN=\"a\"", "C=\"US\""}), "CN=\"a\", C=\"US\"");
}

TEST(Subjects, SettingAField) {
    struct Case {
        Attributes before;
        const char* key;
        const char* value;
        int selected;
        Attributes after;
    };
    // The selected number is an index into the whole list, with -1 for none, and matters only when
    // the key occurs more than once. So OU with index 2 changes nothing, because that entry is not
    // an OU, while the single CN is removed although index 1 points at C. A new C goes before X=1,
    // as rank 5 is below 6.
    const Case cases[] = {
        // Absent keys go before the first attribute of a higher rank.
        {{"C=\"US\""}, "CN", "Ann", -1, {"CN=\"Ann\"", "C=\"US\""}},
        {{"CN=\"Ann\"", "C=\"US\""}, "O", "Acme", -1, {"CN=\"Ann\"", "O=\"Acme\"", "C=\"US\""}},
        {{"CN=\"Ann\"", "X=1"}, "C", "DE", -1, {"CN=\"Ann\"", "C=\"DE\"", "X=1"}},
        {{"CN=\"Ann\""}, "C", "DE", -1, {"CN=\"Ann\"", "C=\"DE\""}},
        // A key present once is replaced; several OUs: the selected one.
        {{"CN=\"Ann\"", "C=\"US\""}, "C", "CA", -1, {"CN=\"Ann\"", "C=\"CA\""}},
        {{"OU=\"a\"", "OU=\"b\"", "O=\"o\""}, "OU", "z", 1, {"OU=\"a\"", "OU=\"z\"", "O=\"o\""}},
        {{"OU=\"a\"", "OU=\"b\"", "O=\"o\""}, "OU", "z", 2, {"OU=\"a\"", "OU=\"b\"", "O=\"o\""}},
        // An empty value removes the key (the selected one of several).
        {{"CN=\"Ann\"", "C=\"US\""}, "CN", "", 1, {"C=\"US\""}},
        {{"OU=\"a\"", "OU=\"b\""}, "OU", "", 0, {"OU=\"b\""}},
        {{"OU=\"a\"", "OU=\"b\"", "C=\"US\""}, "OU", "", 2, {"OU=\"a\"", "OU=\"b\"", "C=\"US\""}},
    };
    for (const Case& c : cases) {
        // SetField edits the list in place, so it works on a copy and the original stays available
        // for the failure message.
        Attributes a = c.before;
        SetField(&a, c.key, c.value, c.selected);
        EXPECT_EQ(a, c.after) << c.key << "=" << c.value << " on " << SubjectString(c.before);
    }
}

TEST(Subjects, EditedLabels) {
    // Text without any key and equals sign is no subject, and the result is empty instead of a
    // partial list.
    EXPECT_FALSE(ParseLabel("").has_value());
    EXPECT_FALSE(ParseLabel("Ann Smith").has_value());
    // The comma within the quotes does not split the name, and the two blanks after the next comma
    // are skipped.
    EXPECT_EQ(ParseLabel("CN=\"Smith, Ann\",  O=\"Acme\", C=\"US\""),
              (Attributes{"CN=\"Smith, Ann\"", "O=\"Acme\"", "C=\"US\""}));
}

TEST(Subjects, AttributeListRules) {
    const Attributes a = {"CN=\"Ann\"", "OU=\"x\"", "OU=\"y\"", "O=\"o\"",
                          "X=1",        "Y=2",      "C=\"US\""};
    // Index 3 is right behind the last OU and before O. With a country alone the position is 0,
    // ahead of it.
    EXPECT_EQ(NewAttributePosition(a), 3);
    EXPECT_EQ(NewAttributePosition({"C=\"US\""}), 0);
    struct Move {
        int index, direction;
        bool allowed;
    };
    // Direction -1 moves up and 1 moves down. Known keys keep their rank order, so an OU can trade
    // places with an OU only. The advanced Y may step below C, although C itself cannot move. The
    // last entry aims at 5 + 5 = 10, past the end of the seven attributes.
    const Move moves[] = {{1, -1, false},  // OU above CN
                          {1, 1, true},    // OU below OU
                          {2, 1, false},   // OU below O
                          {0, 1, false},   // CN never moves
                          {4, -1, true},   // an advanced attribute, whatever its neighbour
                          {5, 1, true},   {6, -1, false},  // C never moves
                          {5, 5, false}};
    for (const Move& m : moves)
        EXPECT_EQ(CanMove(a, m.index, m.direction), m.allowed) << m.index << " " << m.direction;
    EXPECT_FALSE(CanMove({"X=1"}, 0, -1));  // an advanced attribute already first

    const Attributes noOrg = {"CN=\"Ann\"", "C=\"US\""};
    // The index is -1 for a new attribute and otherwise names the one being replaced. An OU is
    // refused in a subject without O, and a town is refused here but accepted once a state is
    // present.
    EXPECT_FALSE(AcceptAttribute(noOrg, -1, "OU=x"));
    EXPECT_TRUE(AcceptAttribute(a, 1, "OU=z"));
    EXPECT_FALSE(AcceptAttribute(noOrg, -1, "L=Town"));
    EXPECT_TRUE(AcceptAttribute({"ST=\"Ohio\""}, -1, "L=Town"));
    EXPECT_FALSE(AcceptAttribute(noOrg, -1, "CN=Bob"));
    EXPECT_TRUE(AcceptAttribute(noOrg, 0, "CN=Bob"));  // replacing itself
    // Text with an empty key or without an equals sign is not an attribute.
    EXPECT_FALSE(AcceptAttribute(noOrg, -1, "=x"));
    EXPECT_FALSE(AcceptAttribute(noOrg, -1, "nothing"));
    EXPECT_TRUE(AcceptAttribute(noOrg, -1, "X=1"));
}

TEST(Subjects, CountryAndStateLists) {
    const auto& countries = Countries();
    // ASSERT stops the test on a wrong size, before the entries are indexed.
    ASSERT_EQ(countries.size(), 239u);
    // An entry is the two-letter code, a blank and the name. The United States and Canada are put
    // first, ahead of the list that begins with Afghanistan.
    EXPECT_EQ(countries[0], "US United States");
    EXPECT_EQ(countries[1], "CA Canada");
    EXPECT_EQ(countries[2], "AF Afghanistan");
    EXPECT_NE(std::find(countries.begin(), countries.end(), "FX France, Metropolitan"),
              countries.end());
    EXPECT_EQ(countries.back(), "ZW Zimbabwe");
    ASSERT_EQ(States().size(), 50u);
    EXPECT_EQ(States().front(), "Alabama");
    EXPECT_EQ(States().back(), "Wyoming");
}

class MemberRenames : public ::testing::Test {
  protected:
    MemberRenames() {
        doc.SetBuiltInAliasName("Anywhere");
        doc.Reset();
    }
    void Group(const std::string& name, const std::string& members) {
        auto g = std::make_unique<document::CGroupAlias>();
        g->name = name;
        g->description = name;
        g->members = members;
        // The members text must be set before this call, which records the certificate subjects
        // found in it, and the group must still be owned here, as it is moved into the document
        // next.
        doc.CollectMembers(*g);
        doc.groupAliases.push_back(std::move(g));
    }
    std::string Members(const std::string& name) {
        const int i = doc.FindGroupAlias(name);
        // An unknown group gives a marker text, so a failed lookup shows up in the comparison and
        // never becomes a negative index.
        return i < 0 ? "<gone>" : doc.groupAliases[static_cast<size_t>(i)]->members;
    }
    // Members are built in this order and destroyed in reverse, so the environment exists for the
    // document's whole life.
    testsupport::TempEnvironment env;
    document::CPolicyDoc doc;
};

TEST_F(MemberRenames, ASubjectGainingACommonNameChangesItsPrefixEverywhere) {
    // A subject is stored percent-encoded, so %3d is the equals sign, %22 the quote, %2c the comma
    // and %20 the blank. Encoding the comma keeps it apart from those that separate members.
    Group("a", "jdoe,+SSL:C%3d%22US%22");
    Group("b", "+SSL:C%3d%22US%22,@a");
    // Both groups name the same subject, which is collected once.
    ASSERT_EQ(doc.certificateSubjects.size(), 1u);
    // A subject with a common name has the prefix "SSL:", one without it has "+SSL:". The rename
    // therefore has to rewrite the prefix along with the text, in each group, leaving jdoe, @a and
    // the order alone.
    doc.RenameCertificateSubject({"C=\"US\""}, {"CN=\"Ann\"", "C=\"US\""});
    EXPECT_EQ(Members("a"), "jdoe,SSL:CN%3d%22Ann%22%2c%20C%3d%22US%22");
    EXPECT_EQ(Members("b"), "SSL:CN%3d%22Ann%22%2c%20C%3d%22US%22,@a");
    EXPECT_EQ(doc.certificateSubjects.front(), (Attributes{"CN=\"Ann\"", "C=\"US\""}));
    // And back again, losing it.
    doc.RenameCertificateSubject({"CN=\"Ann\"", "C=\"US\""}, {"C=\"US\""});
    EXPECT_EQ(Members("b"), "+SSL:C%3d%22US%22,@a");
    EXPECT_TRUE(doc.IsModified());
}

TEST(LocalAccounts, TheMachineIsThePrimaryDomain) {
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    const auto users = platform::LocalUserNames();
    EXPECT_NE(std::find(users.begin(), users.end(), me->pw_name), users.end());
    EXPECT_FALSE(platform::LocalGroupNames().empty());
    const std::string machine = platform::LocalMachineName();
    EXPECT_FALSE(machine.empty());
    // The machine name is the short one, without a DNS domain.
    EXPECT_EQ(machine.find('.'), std::string::npos);

    document::DirectoryCaches caches;
    // Called directly, the function has filled the caches by the time it returns, so no waiting is
    // needed.
    ruleadm::GatherDirectories(caches);
    EXPECT_TRUE(caches.IsFilled());
    std::string upper = machine;
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The machine itself stands in as the primary domain, with its name in capitals. There are no
    // trusted domains or NDS trees to list beside it.
    EXPECT_EQ(caches.PrimaryDomain(), upper);
    EXPECT_TRUE(caches.TrustedDomains().empty());
    EXPECT_TRUE(caches.NdsTrees().empty());
}

}  // namespace
