// The parameter string reader the dialogs share, and the check of values written as typed.
#include <gtest/gtest.h>

#include "admin/gui/modules/module_params.h"

namespace {

using ruleadm::params::Find;
using ruleadm::params::Parse;

TEST(ModuleParams, ReaderTokens) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;  // null: absent
    } cases[] = {
        {"username=\"John Smith\" password=x", "username", "John Smith"},
        {"username=\"John Smith\" password=x", "PASSWORD", "x"},  // keys ignore case
        {"file='a \"b\" c'", "file", "a \"b\" c"},                // single quotes
        {"  a=1\tb=2  ", "b", "2"},
        {"a=\"never closed", "a", "never closed"},  // an open quote runs to the end
        {"flag", "flag", ""},                       // a key without "=" has an empty value
        {"a= b=2", "a", ""},
        {"a= b=2", "b", "2"},
        {"a=1 a=2", "a", "2"},  // the later value, as the server takes it
        {"a=\"\" b", "a", ""},
        {"ab=1", "a", nullptr},
        {"", "a", nullptr},
    };
    for (const Case& c : cases) {
        const auto v = Find(Parse(c.text), c.key);
        if (c.value == nullptr) {
            EXPECT_FALSE(v.has_value()) << c.text << " / " << c.key;
        } else {
            ASSERT_TRUE(v.has_value()) << c.text << " / " << c.key;
            EXPECT_EQ(*v, c.value) << c.text << " / " << c.key;
        }
    }
}

TEST(ModuleParams, TruthAndUnsafeValues) {
    for (const char* yes : {"1", "on", "YES", "True"}) EXPECT_TRUE(ruleadm::params::IsTrue(yes));
    for (const char* no : {"0", "", "no", "y", "2"}) EXPECT_FALSE(ruleadm::params::IsTrue(no));

    using ruleadm::params::Unsafe;
    EXPECT_EQ(Unsafe("plain value", true), 0);
    EXPECT_EQ(Unsafe("a\"b", true), '"');
    EXPECT_EQ(Unsafe("it's", true), '\'');
    EXPECT_EQ(Unsafe("a#b", true), '#');
    EXPECT_EQ(Unsafe("a\nmodule x - y", true), '\n');
    EXPECT_EQ(Unsafe("a\rb", true), '\r');
    EXPECT_EQ(Unsafe("two words", false), ' ');  // a value written without quotes
}

TEST(ModuleParams, CategoryOrderFollowsDisplayTexts) {
    using namespace ruleadm::params;
    EXPECT_EQ(OrderedTopics(CyberPatrolCategories(), {"sex", "drugs"}), "drugs, sex");
    EXPECT_EQ(OrderedTopics(WebsterCategories(), {"SEXUAL", "art", "nonsense"}), "art, sexual");
    EXPECT_EQ(SplitTopics("drugs, sex,,cult"), (std::vector<std::string>{"drugs", "sex", "cult"}));
}

}  // namespace
