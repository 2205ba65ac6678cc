// CPolicyDoc: lifecycle, alias lookups, reference checks, deletes and renames.
#include "admin/document/policy_doc.h"

#include <algorithm>

#include "admin/document/fields.h"
#include "admin/document/text.h"
#include "platform/registry.h"

namespace document {

using text::EqualsIgnoreCase;
using text::Split;

namespace {

// Reset reads the default for the connection limit from this key.
constexpr const char* kServerKey = "Software\\Quorvane\\Socks5\\Server";

// Tab captions named by the reference checks.
constexpr const char* kTabAccess = "Access Control";
constexpr const char* kTabAuthentication = "Authentication";
constexpr const char* kTabFiltering = "Filtering";
constexpr const char* kTabInterfaces = "Network Interfaces";
constexpr const char* kTabProxy = "Proxy Chaining";
constexpr const char* kTabGroups = "Group Aliases";

// Words of a rule: the users field is word 7 of an access line and 8 of a filter line; the
// times field follows it.
constexpr size_t kAccessUsersWord = 7;
constexpr size_t kFilterUsersWord = 8;

// Collects captions one per line and clears free, which the delete methods test before they remove
// anything.
void AddTab(AliasUsage& usage, const char* tab) {
    if (!usage.tabs.empty()) usage.tabs += "\n";
    usage.tabs += tab;
    usage.free = false;
}

// A users or members field names the group when one of its tokens, split at commas and
// white space and percent-decoded, is "@" and the name, ignoring case.
bool NamesGroup(const std::string& field, const std::string& name) {
    std::string token;
    // Tests the token collected so far and empties it for the next one. Decoding happens after the
    // split, so an encoded comma inside a name does not cut it in two.
    auto check = [&]() {
        bool hit = !token.empty() && EqualsIgnoreCase(DecodeName(token), "@" + name);
        token.clear();
        return hit;
    };
    for (char c : field) {
        if (c == ',' || text::IsSpace(c)) {
            if (check()) return true;
        } else {
            token += c;
        }
    }
    // The last token has no separator after it, so it is tested here. With the name "staff", "bob,
    // @Staff" is found by this call.
    return check();
}

// Time names carry no "@" and are compared without decoding, unlike group names.
bool NamesTime(const std::string& field, const std::string& name) {
    for (const std::string& piece : Split(field, ','))
        if (EqualsIgnoreCase(text::Trim(piece), name)) return true;
    return false;
}

// Splits a list at commas, dropping the blanks at the front of every piece after the first.
std::vector<std::string> ListPieces(const std::string& field) {
    std::vector<std::string> pieces = Split(field, ',');
    // Starts at 1, so blanks in front of the first piece stay. Empty pieces stay too, and joining
    // the result gives back their commas.
    for (size_t i = 1; i < pieces.size(); ++i) {
        size_t b = 0;
        while (b < pieces[i].size() && (pieces[i][b] == ' ' || pieces[i][b] == '\t')) ++b;
        pieces[i].erase(0, b);
    }
    return pieces;
}

// Lets callers pass a group name with or without its "@"; an empty name gives "@".
std::string WithAt(std::string_view name) {
    return name.substr(0, 1) == "@" ? std::string(name) : "@" + std::string(name);
}

// The parts of a pattern before an alias exists for it. byHostName tells FindOrAddNetworkAlias
// whether to compare hostName or the two address fields.
struct Classified {
    int kind;
    std::string hostName, address, second, name;
    bool byHostName;
};

Classified Classify(std::string_view textIn) {
    std::string t = textIn.empty() ? std::string("0.0.0.0") : std::string(textIn);
    Classified c{};
    auto onlyRangeChars = [&]() {
        return std::all_of(t.begin(), t.end(), [](char ch) {
            return (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
        });
    };
    if (size_t slash = t.find('/'); slash != std::string::npos) {
        c = {CNetworkAlias::kSubnet, "",   t.substr(0, slash), t.substr(slash + 1),
             t.substr(0, slash),     false};
    } else if (const size_t dash =
                   t.size() > 1 && onlyRangeChars() ? t.find('-') : Ipv6RangeDash(t);
               dash != std::string::npos) {
        c = {CNetworkAlias::kRange, "",   t.substr(0, dash), t.substr(dash + 1),
             t.substr(0, dash),     false};
    } else if (t.back() == '.') {
        c = {CNetworkAlias::kSubnet, "", t, "", t, false};
    } else if (t.front() == '.') {
        c = {CNetworkAlias::kDomain, t, "", "", t, true};
    } else if (text::ConvertsAsAddress(t) || IsIpv6Address(t)) {
        c = {CNetworkAlias::kSingleHost, "", t, "", t, false};
    } else {
        c = {CNetworkAlias::kSingleHost, t, "", "", t, true};
    }
    // A range or subnet without its first address ("-80", "/255.0.0.0") would get an empty
    // name, which writes an alias line that cannot be read back: name it after its text.
    if (c.name.empty()) c.name = t;
    return c;
}

}  // namespace

// --- DirectoryCaches ----------------------------------------------------------------------------

void DirectoryCaches::Fill(std::string primaryDomain, std::vector<std::string> trustedDomains,
                           std::vector<std::string> ndsTrees) {
    // One lock covers all four assignments, so no getter sees a half-filled cache. Each getter
    // locks separately, however, so values fetched by two calls may come from before and after a
    // Fill.
    std::lock_guard lock(mutex_);
    primaryDomain_ = std::move(primaryDomain);
    trustedDomains_ = std::move(trustedDomains);
    ndsTrees_ = std::move(ndsTrees);
    filled_ = true;
}

bool DirectoryCaches::IsFilled() const {
    std::lock_guard lock(mutex_);
    return filled_;
}

// The getters return copies, because a reference would outlive the lock.
std::string DirectoryCaches::PrimaryDomain() const {
    std::lock_guard lock(mutex_);
    return primaryDomain_;
}

std::vector<std::string> DirectoryCaches::TrustedDomains() const {
    std::lock_guard lock(mutex_);
    return trustedDomains_;
}

std::vector<std::string> DirectoryCaches::NdsTrees() const {
    std::lock_guard lock(mutex_);
    return ndsTrees_;
}

// --- Lifecycle ----------------------------------------------------------------------------------

CPolicyDoc::CPolicyDoc() {
    // Reset does not touch the interface list, so this result lasts until DiscoverInterfaces is
    // called again.
    DiscoverInterfaces();
    Reset();
}

// Only stores the name. The alias already in the list keeps its old name until the next Reset
// creates a new one.
void CPolicyDoc::SetBuiltInAliasName(std::string name) {
    builtInAliasName_ = std::move(name);
}

// The built-in alias is known by its position: Reset puts it first and later aliases are appended.
// Code that reorders networkAliases would make another alias the built-in one.
CNetworkAlias* CPolicyDoc::BuiltInAlias() const {
    return networkAliases.empty() ? nullptr : networkAliases.front().get();
}

bool CPolicyDoc::IsBuiltIn(const CNetworkAlias* alias) const {
    return alias != nullptr && alias == BuiltInAlias();
}

// Brings the document to its empty state. The list is not left empty of network aliases: the
// built-in one is created again, so pointers to the former one are invalid afterwards.
void CPolicyDoc::Reset() {
    // A missing registry value gives the compiled default. The registry is read on each Reset, so
    // a changed value takes effect with the next document.
    maxConnections = static_cast<int>(
        platform::RegGetDword(kServerKey, "Maximum Connections").value_or(kDefaultMaxConnections));
    filePath.clear();
    singleUsers.clear();
    certificateSubjects.clear();

    socksPort = kDefaultSocksPort;
    permissive = false;
    useIdentd = false;
    reverseLookup = false;
    recvFromAnyone = false;
    handleUdpBind = false;
    ipv6 = false;
    timeout = CTimeoutSetting();
    securityLog = systemLog = miscLog = LogSettings();
    auditRootSet = false;
    auditRoot.clear();
    socksPortInFile = false;
    maxConnectionsInFile = false;

    // Rules point at aliases: clear them first.
    unmatchedLines.clear();
    accessRules.clear();
    authRules.clear();
    filterRules.clear();
    routes.clear();
    proxyChains.clear();
    networkAliases.clear();
    groupAliases.clear();
    serverAliases.clear();
    timeAliases.clear();
    modules.clear();
    variables.clear();

    auto builtIn = std::make_unique<CNetworkAlias>();
    builtIn->kind = CNetworkAlias::kSingleHost;
    builtIn->name = builtInAliasName_;
    // The same address that Classify puts in for an empty pattern.
    builtIn->address = "0.0.0.0";
    networkAliases.push_back(std::move(builtIn));

    Changed();
    // Cleared after the callback, so a listener that marks the document while it refreshes does
    // not leave a fresh document modified.
    modified_ = false;
}

void CPolicyDoc::MarkModified() {
    // Set before the notification, so that a listener already sees the new state.
    modified_ = true;
    Changed();
}

void CPolicyDoc::Changed() {
    if (onChanged) onChanged();
}

// --- Lookups ------------------------------------------------------------------------------------

namespace {
// Exact match, case included, and the first hit wins. The result is an index into the list, or -1,
// and stops being valid once entries are erased in front of it.
template <class T>
int FindByName(const EntryList<T>& list, std::string_view name) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->name == name) return static_cast<int>(i);
    return -1;
}
}  // namespace

int CPolicyDoc::FindNetworkAlias(std::string_view name) const {
    return FindByName(networkAliases, name);
}
int CPolicyDoc::FindGroupAlias(std::string_view name) const {
    return FindByName(groupAliases, name);
}
int CPolicyDoc::FindTimeAlias(std::string_view name) const {
    return FindByName(timeAliases, name);
}
int CPolicyDoc::FindServerAlias(std::string_view name) const {
    return FindByName(serverAliases, name);
}

// Returns an alias owned by the document, never null. A first pass compares kind and fields, a
// second compares the pattern as it would be written, and only then is an alias added. Adding one
// does not mark the document modified or notify listeners.
CNetworkAlias* CPolicyDoc::FindOrAddNetworkAlias(std::string_view pattern) {
    Classified c = Classify(pattern);
    for (const auto& alias : networkAliases) {
        if (alias->kind != c.kind) continue;
        // Names are not compared, so an alias the user has renamed is still found by its pattern.
        if (c.byHostName ? alias->hostName == c.hostName
                         : alias->address == c.address && alias->secondAddress == c.second)
            return alias.get();
    }
    // Built before the second search because FilePattern needs a complete alias; if another one
    // matches, this one is simply discarded.
    auto alias = std::make_unique<CNetworkAlias>();
    alias->kind = c.kind;
    alias->name = c.name;
    alias->hostName = c.hostName;
    alias->address = c.address;
    alias->secondAddress = c.second;
    // An alias that writes the same pattern serves as well (10.1.0.0/ with an empty mask and
    // the prefix 10.1.0.; 10.1.0.5/ and the single host 10.1.0.5, whatever kind each has), so
    // that loading a saved file adds no second alias for it.
    for (const auto& other : networkAliases)
        if (other->FilePattern() == alias->FilePattern()) return other.get();
    networkAliases.push_back(std::move(alias));
    return networkAliases.back().get();
}

// The host is compared without case, port and version exactly. The same host on another port
// therefore gets its own entry.
CServerAlias* CPolicyDoc::FindOrAddServerAlias(const std::string& host, int port, bool version5) {
    for (const auto& alias : serverAliases)
        if (EqualsIgnoreCase(alias->host, host) && alias->port == port &&
            alias->version5 == version5)
            return alias.get();
    auto alias = std::make_unique<CServerAlias>();
    alias->name = host;
    alias->host = host;
    alias->port = port;
    alias->version5 = version5;
    serverAliases.push_back(std::move(alias));
    return serverAliases.back().get();
}

// --- Reference checks ---------------------------------------------------------------------------

AliasUsage CPolicyDoc::NetworkAliasUsers(const CNetworkAlias& alias) const {
    // The built-in alias is reported as not free with no tabs listed, which tells it apart from an
    // alias held by rules. The name test covers every alias that carries the built-in name.
    if (alias.name == builtInAliasName_ || IsBuiltIn(&alias)) return {false, ""};
    AliasUsage usage;
    // Rules refer to network aliases by pointer, so identity is compared and the name plays no
    // part.
    const CNetworkAlias* a = &alias;
    if (std::any_of(accessRules.begin(), accessRules.end(),
                    [&](const auto& r) { return r->source == a || r->destination == a; }))
        AddTab(usage, kTabAccess);
    if (std::any_of(authRules.begin(), authRules.end(),
                    [&](const auto& r) { return r->source == a; }))
        AddTab(usage, kTabAuthentication);
    if (std::any_of(filterRules.begin(), filterRules.end(),
                    [&](const auto& r) { return r->source == a || r->destination == a; }))
        AddTab(usage, kTabFiltering);
    if (std::any_of(routes.begin(), routes.end(),
                    [&](const auto& r) { return r->destination == a; }))
        AddTab(usage, kTabInterfaces);
    if (std::any_of(proxyChains.begin(), proxyChains.end(),
                    [&](const auto& r) { return r->destination == a; }))
        AddTab(usage, kTabProxy);
    return usage;
}

// Only proxy chains are searched, again by pointer.
bool CPolicyDoc::ServerAliasInUse(const CServerAlias& alias) const {
    return std::any_of(proxyChains.begin(), proxyChains.end(),
                       [&](const auto& c) { return c->server == &alias; });
}

// Rules hold time aliases as text in their times field, so the search goes by name.
AliasUsage CPolicyDoc::TimeAliasUsers(const CTimeAlias& alias) const {
    AliasUsage usage;
    if (std::any_of(accessRules.begin(), accessRules.end(),
                    [&](const auto& r) { return NamesTime(r->times, alias.name); }))
        AddTab(usage, kTabAccess);
    if (std::any_of(filterRules.begin(), filterRules.end(),
                    [&](const auto& r) { return NamesTime(r->times, alias.name); }))
        AddTab(usage, kTabFiltering);
    return usage;
}

AliasUsage CPolicyDoc::GroupAliasUsers(const CGroupAlias& alias) const {
    AliasUsage usage;
    if (std::any_of(accessRules.begin(), accessRules.end(),
                    [&](const auto& r) { return NamesGroup(r->users, alias.name); }))
        AddTab(usage, kTabAccess);
    if (std::any_of(filterRules.begin(), filterRules.end(),
                    [&](const auto& r) { return NamesGroup(r->users, alias.name); }))
        AddTab(usage, kTabFiltering);
    // Groups may be members of groups. The group itself is searched as well, so one that lists
    // itself counts as in use.
    if (std::any_of(groupAliases.begin(), groupAliases.end(),
                    [&](const auto& g) { return NamesGroup(g->members, alias.name); }))
        AddTab(usage, kTabGroups);
    return usage;
}

// --- Deletes ------------------------------------------------------------------------------------

AliasUsage CPolicyDoc::DeleteNetworkAlias(const CNetworkAlias* alias) {
    // A null alias gives a default AliasUsage and changes nothing.
    if (!alias) return {};
    AliasUsage usage = NetworkAliasUsers(*alias);
    // The list owns the alias, so it must not be read after Remove. The usage was worked out
    // beforehand for this reason.
    if (usage.free && Remove(networkAliases, alias)) MarkModified();
    return usage;
}

// False means null or still in use. An alias that is not in the list gives true, but the document
// is not marked modified.
bool CPolicyDoc::DeleteServerAlias(const CServerAlias* alias) {
    if (!alias || ServerAliasInUse(*alias)) return false;
    if (Remove(serverAliases, alias)) MarkModified();
    return true;
}

AliasUsage CPolicyDoc::DeleteTimeAlias(const CTimeAlias* alias) {
    if (!alias) return {};
    AliasUsage usage = TimeAliasUsers(*alias);
    if (usage.free && Remove(timeAliases, alias)) MarkModified();
    return usage;
}

AliasUsage CPolicyDoc::DeleteGroupAlias(const CGroupAlias* alias) {
    if (!alias) return {};
    AliasUsage usage = GroupAliasUsers(*alias);
    if (usage.free && Remove(groupAliases, alias)) MarkModified();
    return usage;
}

// --- Renames ------------------------------------------------------------------------------------

namespace {
// Gives the alias a new name that is unique in its list without regard to case. Blanks become
// underscores before any test, so the checks see the name as it will be stored.
template <class T>
bool RenameUnique(EntryList<T>& list, T& alias, std::string_view newName) {
    std::string name = UnderscoreBlanks(newName);
    if (name.empty()) return false;
    // The loop below also visits the alias itself, so an unchanged name must return here or it
    // would be refused as a duplicate.
    if (name == alias.name) return true;
    for (const auto& other : list)
        if (EqualsIgnoreCase(other->name, name)) return false;
    alias.name = name;
    return true;
}
}  // namespace

// Rules point at the alias, so no rule fields need rewriting. Returns true for an unchanged name
// too, but marks the document only when the name differs.
bool CPolicyDoc::RenameNetworkAlias(CNetworkAlias& alias, std::string_view newName) {
    if (IsBuiltIn(&alias)) return false;
    std::string before = alias.name;
    if (!RenameUnique(networkAliases, alias, newName)) return false;
    if (alias.name != before) MarkModified();
    return true;
}

bool CPolicyDoc::RenameServerAlias(CServerAlias& alias, std::string_view newName) {
    std::string before = alias.name;
    if (!RenameUnique(serverAliases, alias, newName)) return false;
    if (alias.name != before) MarkModified();
    return true;
}

namespace {

// Replaces every token equal to `from` (compared after percent-decoding) by `to`; false when
// no token matched, in which case `field` is left as it was.
bool ReplaceUserTokens(std::string& field, const std::string& from, const std::string& to) {
    std::vector<std::string> pieces = ListPieces(field);
    bool hit = false;
    for (std::string& p : pieces) {
        // Compared in decoded form and with case, so an encoded spelling of the same name is found
        // as well.
        if (!p.empty() && DecodeName(p) == from) {
            p = to;
            hit = true;
        }
    }
    // Joined only after a hit, because joining drops the blanks behind the commas.
    if (hit) field = text::Join(pieces, ",");
    return hit;
}

// Replaces the first token equal to `from`; the pieces are joined with "," so that the field
// stays one word of the file.
bool ReplaceFirstTimeToken(std::string& field, const std::string& from, const std::string& to) {
    // Compared as stored, with no decoding, and the search stops at the first match.
    std::vector<std::string> pieces = ListPieces(field);
    for (std::string& p : pieces) {
        if (p == from) {
            p = to;
            field = text::Join(pieces, ",");
            return true;
        }
    }
    return false;
}

}  // namespace

// Rewrites the references to a group in access rules, filter rules and other groups; the name of
// the alias itself is not set here. Renaming "staff" to "ops" turns the users field "bob, @staff"
// into "bob,@ops".
void CPolicyDoc::RenameGroupAlias(std::string_view oldName, std::string_view newName) {
    if (oldName == newName) return;
    std::string oldRef = WithAt(oldName);
    std::string newBare = WithAt(newName).substr(1);
    // The "@" stays outside the encoding, since it marks the token as a group.
    std::string newRef = "@" + EncodeName(newBare);
    auto rewrite = [&](auto& rule, size_t usersWord) {
        // Read before the rule is edited, so that the answer describes the rule as it was loaded.
        bool verbatim = rule.IsVerbatim();
        if (!ReplaceUserTokens(rule.users, oldRef, newRef)) return;
        rule.changed = false;
        // A rule kept as written has just this one word replaced in its text, so the rest of the
        // line stays as the user wrote it.
        if (verbatim) rule.PatchVerbatimWord(usersWord, text::ListField(rule.users, true));
    };
    for (auto& r : accessRules) rewrite(*r, kAccessUsersWord);
    for (auto& r : filterRules) rewrite(*r, kFilterUsersWord);
    // Member lists are compared in their encoded form, unlike the users fields above, so the old
    // name is encoded first.
    std::string oldMember = "@" + EncodeName(oldRef.substr(1));
    for (auto& g : groupAliases) {
        std::vector<std::string> pieces = ListPieces(g->members);
        bool hit = false;
        for (std::string& p : pieces) {
            if (p == oldMember) {
                p = newRef;
                hit = true;
            }
        }
        if (hit) g->members = text::Join(pieces, ",");
    }
    MarkModified();
}

// The counterpart for time aliases. Names are used as given, with no "@" and no encoding, and the
// alias's own name is not set here either.
void CPolicyDoc::RenameTimeAlias(std::string_view oldName, std::string_view newName) {
    if (oldName == newName) return;
    std::string from(oldName), to(newName);
    auto rewrite = [&](auto& rule, size_t timesWord) {
        bool verbatim = rule.IsVerbatim();
        if (!ReplaceFirstTimeToken(rule.times, from, to)) return;
        rule.changed = false;
        if (verbatim) rule.PatchVerbatimWord(timesWord, text::ListField(rule.times, false));
    };
    // The times word follows the users word: 8 + 1 = 9 in a filter line, 7 + 1 = 8 in an access
    // line.
    for (auto& r : filterRules) rewrite(*r, kFilterUsersWord + 1);
    for (auto& r : accessRules) rewrite(*r, kAccessUsersWord + 1);
    MarkModified();
}

void CPolicyDoc::RenameMember(std::string_view prefix, std::string_view oldText,
                              std::string_view newText) {
    RenameMember(prefix, oldText, prefix, newText);
}

// Renames a member in all groups, or removes it when newText is empty. The two prefixes allow a
// member to change its type marker along with its text.
void CPolicyDoc::RenameMember(std::string_view prefix, std::string_view oldText,
                              std::string_view newPrefix, std::string_view newText) {
    // singleUsers holds members without a prefix, in decoded form, so it is searched with the
    // plain text before anything is encoded.
    if (prefix.empty() && newPrefix.empty()) {
        auto it = std::find(singleUsers.begin(), singleUsers.end(), oldText);
        if (it != singleUsers.end()) {
            if (newText.empty())
                singleUsers.erase(it);
            else
                *it = std::string(newText);
        }
    }
    std::string from = std::string(prefix) + EncodeName(oldText);
    // Tested on newText, because a prefix alone would make the string non-empty and hide that the
    // member is to be removed.
    std::string to = newText.empty() ? std::string() : std::string(newPrefix) + EncodeName(newText);
    for (auto it = groupAliases.begin(); it != groupAliases.end();) {
        CGroupAlias& g = **it;
        std::vector<std::string> pieces = ListPieces(g.members);
        std::vector<std::string> kept;
        bool hit = false;
        for (std::string& p : pieces) {
            if (p == from) {
                hit = true;
                if (!to.empty()) kept.push_back(to);
            } else {
                kept.push_back(p);
            }
        }
        if (hit) g.members = text::Join(kept, ",");
        // A group that loses its last member is erased: removing bob from "bob,alice" leaves
        // "alice", and removing alice then drops the group. A group that was empty before has no
        // hit and stays. erase returns the next position, so the iterator moves on only in the
        // other branch.
        if (hit && text::Trim(g.members).empty())
            it = groupAliases.erase(it);
        else
            ++it;
    }
    MarkModified();
}

// Replaces a certificate subject both in the list of known subjects and in the groups that hold
// it. Empty new attributes remove it from both, since they join to an empty text, which
// RenameMember takes as a removal.
void CPolicyDoc::RenameCertificateSubject(const std::vector<std::string>& oldAttributes,
                                          const std::vector<std::string>& newAttributes) {
    // The prefix depends on the attributes: with one that starts with "CN" it is "SSL:", otherwise
    // "+SSL:". An edit that adds or drops the CN therefore changes the prefix, so old and new are
    // worked out separately.
    auto prefixOf = [](const std::vector<std::string>& attributes) {
        const bool commonName =
            std::any_of(attributes.begin(), attributes.end(),
                        [](const std::string& a) { return text::StartsWith(a, "CN"); });
        return commonName ? "SSL:" : "+SSL:";
    };
    auto it = std::find(certificateSubjects.begin(), certificateSubjects.end(), oldAttributes);
    if (it != certificateSubjects.end()) {
        if (newAttributes.empty())
            certificateSubjects.erase(it);
        else
            *it = newAttributes;
    }
    // The attributes are joined with a comma and a blank, and this text must equal the decoded
    // member for the group entry to be found.
    RenameMember(prefixOf(oldAttributes), text::Join(oldAttributes, ", "), prefixOf(newAttributes),
                 text::Join(newAttributes, ", "));
}

// Adds the users and certificate subjects of one group to singleUsers and certificateSubjects,
// skipping values already there. Calls for several groups add up until Reset clears both lists. NT
// and NDS members and nested groups are passed over.
void CPolicyDoc::CollectMembers(const CGroupAlias& group) {
    for (const std::string& raw : Split(group.members, ',')) {
        std::string member = text::Trim(raw);
        if (member.empty()) continue;
        auto has = [&](std::string_view p) { return text::StartsWith(member, p); };
        if (has("+NT:") || has("NT:") || has("+NDS:") || has("NDS:") || has("@")) continue;
        if (has("+SSL:") || has("SSL:")) {
            // Skipping past the first colon serves both prefixes. Decoding comes after the member
            // list is split, so encoded commas of the subject appear only now.
            std::string subject = DecodeName(member.substr(member.find(':') + 1));
            // Attributes are split at commas; a piece with exactly one double quote is joined
            // with the next so that a quoted value may hold commas.
            std::vector<std::string> attributes;
            std::vector<std::string> pieces = Split(subject, ',');
            for (size_t i = 0; i < pieces.size(); ++i) {
                std::string piece = pieces[i];
                // O="North, South" arrives as two pieces, the first with one quote; joining them
                // gives two quotes and ends the loop. The bound on i stops it when a closing quote
                // is absent.
                while (std::count(piece.begin(), piece.end(), '"') == 1 && i + 1 < pieces.size())
                    piece += "," + pieces[++i];
                // Drops the blank that RenameCertificateSubject puts after each comma, so that the
                // attributes come back in the form they were joined from. Blanks inside a quoted
                // value stay, as only the front is trimmed.
                if (!attributes.empty()) {
                    size_t b = 0;
                    while (b < piece.size() && (piece[b] == ' ' || piece[b] == '\t')) ++b;
                    piece.erase(0, b);
                }
                attributes.push_back(piece);
            }
            if (std::find(certificateSubjects.begin(), certificateSubjects.end(), attributes) ==
                certificateSubjects.end())
                certificateSubjects.push_back(attributes);
            continue;
        }
        // Stored decoded, which is the form RenameMember looks for in singleUsers.
        std::string user = DecodeName(member);
        if (std::find(singleUsers.begin(), singleUsers.end(), user) == singleUsers.end())
            singleUsers.push_back(user);
    }
}

}  // namespace document
