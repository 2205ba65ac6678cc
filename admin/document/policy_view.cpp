#include "admin/document/policy_view.h"

#include "admin/document/text.h"

namespace document {
namespace {

// A rule whose alias reference is missing means any address, as the built-in alias does.
std::string AliasName(const CPolicyDoc& doc, const CNetworkAlias* alias) {
    return alias != nullptr ? alias->name : doc.BuiltInAliasName();
}

// The source part is left out only for a source that is any address and is called by the
// built-in alias's name (in any letter case). An alias of that name that stands for a
// narrower network would otherwise read as "anyone from anywhere".
bool SourceIsAnywhere(const CPolicyDoc& doc, const CNetworkAlias* source) {
    if (source == nullptr) return true;
    const std::string builtIn =
        doc.BuiltInAliasName().empty() ? std::string("Anywhere") : doc.BuiltInAliasName();
    if (!text::EqualsIgnoreCase(source->name, builtIn)) return false;
    return doc.IsBuiltIn(source) || source->GetPattern().empty();
}

// Users, methods, source, commands, destination, ports and times: what access and filter
// rules say alike. `accessWord` is " access to " or " accessing ".
template <class Rule>
std::string RuleBody(const CPolicyDoc& doc, const Rule& rule, const char* accessWord) {
    std::string s = rule.users.empty() ? std::string("anyone") : rule.users;
    if (!rule.methods.empty()) s += " authenticated with " + rule.methods;
    if (!SourceIsAnywhere(doc, rule.source) || !rule.sourcePorts.empty()) {
        s += " coming from " + AliasName(doc, rule.source);
        if (!rule.sourcePorts.empty()) s += " on port(s) " + rule.sourcePorts;
    }
    if (!rule.commands.empty()) s += " trying to " + rule.commands;
    s += accessWord + AliasName(doc, rule.destination);
    if (!rule.destinationPorts.empty()) s += " on port(s) " + rule.destinationPorts;
    if (!rule.times.empty()) s += " during " + rule.times;
    return s;
}

std::string SpacedList(const std::string& list) {
    std::string out;
    for (char c : list) {
        out += c;
        if (c == ',') out += ' ';
    }
    return out;
}

template <class Entry, class Render>
void AddSection(std::vector<PolicyViewSection>& sections, const char* heading,
                const EntryList<Entry>& list, Render render) {
    if (list.empty()) return;
    PolicyViewSection section;
    section.heading = heading;
    for (const auto& entry : list) section.sentences.push_back({render(*entry), entry->changed});
    sections.push_back(std::move(section));
}

}  // namespace

std::string AuthRuleSentence(const CPolicyDoc& doc, const CAuthRule& rule) {
    // A ban refuses the source every method.
    if (rule.ban) return "Accept nothing from " + AliasName(doc, rule.source) + "\n";
    const std::string methods = rule.methods.empty() ? "anything" : SpacedList(rule.methods);
    return "Accept " + methods + " from " + AliasName(doc, rule.source) + "\n";
}

std::string AccessRuleSentence(const CPolicyDoc& doc, const CAccessRule& rule) {
    return (rule.action == 1 ? "Deny " : "Permit ") + RuleBody(doc, rule, " access to ") + "\n";
}

std::string FilterRuleSentence(const CPolicyDoc& doc, const CFilterRule& rule) {
    return "Filter " + RuleBody(doc, rule, " accessing ") + " with the " + rule.filterName +
           " filter\n";
}

std::string ProxyChainSentence(const CPolicyDoc& doc, const CProxyChain& chain) {
    const std::string destination = AliasName(doc, chain.destination);
    if (chain.server == nullptr) return "Directly connect traffic to " + destination + "\n";
    return "Redirect traffic to " + destination + " via SOCKS " +
           (chain.server->version5 ? "5" : "4") + " server " + chain.server->name + "\n";
}

std::vector<PolicyViewSection> RenderPolicyView(const CPolicyDoc& doc) {
    std::vector<PolicyViewSection> sections;
    AddSection(sections, "Authentication\n", doc.authRules,
               [&](const CAuthRule& r) { return AuthRuleSentence(doc, r); });
    AddSection(sections, "\nAccess Control\n", doc.accessRules,
               [&](const CAccessRule& r) { return AccessRuleSentence(doc, r); });
    AddSection(sections, "\nFilters\n", doc.filterRules,
               [&](const CFilterRule& r) { return FilterRuleSentence(doc, r); });
    AddSection(sections, "\nProxy Chains\n", doc.proxyChains,
               [&](const CProxyChain& c) { return ProxyChainSentence(doc, c); });
    return sections;
}

void MarkPolicyViewShown(CPolicyDoc& doc) {
    for (auto& r : doc.authRules) r->changed = false;
    for (auto& r : doc.accessRules) r->changed = false;
    for (auto& r : doc.filterRules) r->changed = false;
    for (auto& c : doc.proxyChains) c->changed = false;
}

std::string PolicyViewText(const CPolicyDoc& doc, bool markChanged) {
    std::string out;
    for (const PolicyViewSection& section : RenderPolicyView(doc)) {
        out += section.heading;
        for (const PolicyViewSentence& sentence : section.sentences) {
            if (markChanged && sentence.changed) out += "* ";
            out += sentence.text;
        }
    }
    return out;
}

}  // namespace document
