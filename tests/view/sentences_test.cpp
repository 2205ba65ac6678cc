// The Policy View's sentences: small policy files through the real `ruleadm-cli view`, and the
// cases a file cannot produce (entries just edited, an alias picked in an editor) on a
// document in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "admin/document/policy_doc.h"
#include "admin/document/policy_view.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ProgramPath;
using testsupport::RunProgram;

std::string Fixture(const std::string& name) {
    return std::string(VIEW_FIXTURES) + "/" + name;
}

TEST(PolicyViewCli, PrintsTheSentencesOfEachFixture) {
    struct Case {
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        // Settings, the time-out and aliases alone: no heading at all.
        {"empty.conf", ""},
        {"auth.conf",
         "Authentication\n"
         "Accept null, chap from Anywhere\n"
         "Accept anything from Anywhere\n"
         "Accept ssl from Office\n"
         "Accept nothing from 10.9.9.9\n"},
        // Without authentication rules the view opens with an empty line.
        {"access.conf",
         "\nAccess Control\n"
         "Permit anyone access to WebServers\n"
         "Permit anyone coming from Anywhere on port(s) 25 access to WebServers\n"
         "Deny alice,@staff authenticated with chap coming from Office on port(s) "
         "[1024,65535] trying to connect,bind access to WebServers on port(s) 80 during Work\n"
         // An alias called "anywhere" that is a narrower network keeps its source part.
         "Permit anyone coming from anywhere access to WebServers\n"
         "Deny anyone access to Anywhere during Work\n"},
        // Sections in their order; routes, modules and variables are not shown.
        {"all.conf",
         "Authentication\n"
         "Accept anything from Anywhere\n"
         "\nAccess Control\n"
         "Permit anyone access to Anywhere\n"
         "\nFilters\n"
         "Filter anyone accessing WebServers on port(s) 80 with the http filter\n"
         "Filter bob authenticated with chap coming from Office on port(s) 7 trying to ping "
         "accessing Anywhere during Work with the http filter\n"
         "\nProxy Chains\n"
         "Directly connect traffic to Office\n"
         "Redirect traffic to WebServers via SOCKS 5 server proxy.example\n"
         "Redirect traffic to Anywhere via SOCKS 4 server old.example\n"},
        // IPv6 patterns read as their aliases' names: the alias or the pattern's address.
        // "::/0" is every IPv6 address, not Anywhere.
        {"ipv6.conf",
         "\nAccess Control\n"
         "Permit anyone coming from v6lan access to 2001:db8::10 on port(s) 443\n"
         "Deny anyone access to 2001:db8::\n"
         "Permit anyone access to ::\n"},
    };
    testsupport::TempEnvironment env;
    for (const Case& c : cases) {
        auto r = RunProgram({ProgramPath("ruleadm-cli"), "view", Fixture(c.file)});
        EXPECT_EQ(r.status, 0) << c.file << "\n" << r.output;
        EXPECT_EQ(r.output, c.expected) << c.file;
    }
}

TEST(PolicyViewCli, AMissingFileFails) {
    testsupport::TempEnvironment env;
    auto r = RunProgram({ProgramPath("ruleadm-cli"), "view", env.Root() + "/missing.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot open"), std::string::npos) << r.output;
}

class PolicyViewDoc : public ::testing::Test {
  protected:
    PolicyViewDoc() {
        doc.SetBuiltInAliasName("Anywhere");
        doc.Reset();
    }
    document::CNetworkAlias* AddAlias(const std::string& name, const std::string& address,
                                      const std::string& mask) {
        auto alias = std::make_unique<document::CNetworkAlias>();
        alias->kind = document::CNetworkAlias::kSubnet;
        alias->name = name;
        alias->address = address;
        alias->secondAddress = mask;
        doc.networkAliases.push_back(std::move(alias));
        return doc.networkAliases.back().get();
    }
    document::CAccessRule& AddAccess(document::CNetworkAlias* source,
                                     document::CNetworkAlias* destination) {
        auto rule = std::make_unique<document::CAccessRule>();
        rule->source = source;
        rule->destination = destination;
        doc.accessRules.push_back(std::move(rule));
        return *doc.accessRules.back();
    }
    testsupport::TempEnvironment env;
    document::CPolicyDoc doc;
};

TEST_F(PolicyViewDoc, ASourceCalledAnywhereInAnyCaseIsLeftOutWhenItMeansAnyAddress) {
    document::CNetworkAlias* web = AddAlias("WebServers", "192.0.2.0", "255.255.255.0");
    document::CNetworkAlias* lower = AddAlias("anywhere", "0.0.0.0", "");
    lower->kind = document::CNetworkAlias::kSingleHost;  // the built-in alias's own form
    AddAccess(lower, web);
    AddAccess(lower, web).sourcePorts = "25";
    // 0.0.0.0/0.0.0.0 is every IPv4 address, not any address: it keeps its source part.
    AddAccess(AddAlias("ANYWHERE", "0.0.0.0", "0.0.0.0"), web);
    EXPECT_EQ(document::PolicyViewText(doc),
              "\nAccess Control\n"
              "Permit anyone access to WebServers\n"
              "Permit anyone coming from anywhere on port(s) 25 access to WebServers\n"
              "Permit anyone coming from ANYWHERE access to WebServers\n");
}

TEST_F(PolicyViewDoc, ChangedEntriesAreMarkedUntilShown) {
    document::CNetworkAlias* web = AddAlias("WebServers", "192.0.2.0", "255.255.255.0");
    AddAccess(doc.BuiltInAlias(), web);
    AddAccess(doc.BuiltInAlias(), web).changed = true;
    auto chain = std::make_unique<document::CProxyChain>();
    chain->destination = web;
    chain->changed = true;
    doc.proxyChains.push_back(std::move(chain));

    const std::string marked =
        "\nAccess Control\n"
        "Permit anyone access to WebServers\n"
        "* Permit anyone access to WebServers\n"
        "\nProxy Chains\n"
        "* Directly connect traffic to WebServers\n";
    EXPECT_EQ(document::PolicyViewText(doc), marked);
    EXPECT_EQ(document::PolicyViewText(doc), marked);  // rendering alone consumes nothing
    document::MarkPolicyViewShown(doc);
    EXPECT_FALSE(doc.accessRules[1]->changed);
    EXPECT_FALSE(doc.proxyChains[0]->changed);
    EXPECT_EQ(document::PolicyViewText(doc).find("* "), std::string::npos);
}

}  // namespace
