// CPolicyDoc: the administration tool's whole policy in memory, and its policy file.
//
// One document per process. It holds the settings, one ordered list per entry kind (the order
// of the file and of the tabs; each list owns its entries), the local interfaces, the single
// users and certificate subjects collected from the group aliases, and three directory caches.
// It shows no UI: results and texts are returned, and a change hook tells the application to
// redraw (the Policy View, the pages).
//
// Thread-compatibility: every member except `caches` is used on one thread (the GUI thread).
// `caches` is thread-safe: a start-up worker fills it while the GUI thread may read it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/document/policy_entry.h"

namespace document {

// Result of Load and Save. `error` is 0 on success, else the errno of the failing call;
// `message` then says what failed, for example
// "cannot create /etc/sentryd/.sentryd.conf.tmp: Permission denied".
struct FileResult {
    int error = 0;
    std::string message;
    // Load only: the first line was not the header, so the file is of the old format and the
    // document stays modified (the shell shows "This is apparently a version 2.6 or older
    // format config file.").
    bool oldFormat = false;

    bool ok() const { return error == 0; }
};

// Result of a reference check. `tabs` lists the captions of the tabs whose entries use the
// alias, separated by "\n" (for example "Access Control\nFiltering"), ready for the tab's
// message. The built-in alias is never free and has an empty list.
struct AliasUsage {
    bool free = true;
    std::string tabs;
};

// Primary domain, trusted domains and directory trees, filled once by a start-up worker.
// Readers get a copy; before Fill they get empty values.
class DirectoryCaches {
  public:
    void Fill(std::string primaryDomain, std::vector<std::string> trustedDomains,
              std::vector<std::string> ndsTrees);
    bool IsFilled() const;
    std::string PrimaryDomain() const;
    std::vector<std::string> TrustedDomains() const;
    std::vector<std::string> NdsTrees() const;

  private:
    mutable std::mutex mutex_;
    bool filled_ = false;
    std::string primaryDomain_;
    std::vector<std::string> trustedDomains_;
    std::vector<std::string> ndsTrees_;
};

// Level, destinations and file of one logging category.
struct LogSettings {
    int level = 1;               // 0 fatal .. 7 ludicrous
    bool toEventLog = false;     // "system"
    bool toLoggingTool = false;  // "zlog"
    bool toFile = false;         // "file" and the path
    std::string file;
};

template <class T>
using EntryList = std::vector<std::unique_ptr<T>>;

class CPolicyDoc {
  public:
    static constexpr int kDefaultMaxConnections = 64;
    static constexpr int kDefaultSocksPort = 1080;
    static constexpr std::string_view kHeaderLine = "#--Quorvane-ConfigFile-2";

    // Discovers the interfaces, then resets (with an empty built-in alias name).
    CPolicyDoc();
    CPolicyDoc(const CPolicyDoc&) = delete;
    CPolicyDoc& operator=(const CPolicyDoc&) = delete;

    // --- Settings ---------------------------------------------------------------------------
    std::string filePath;  // empty: untitled
    int socksPort = kDefaultSocksPort;
    bool permissive = false;
    bool useIdentd = false;
    bool reverseLookup = false;
    bool recvFromAnyone = false;
    bool handleUdpBind = false;
    // `set SOCKS5_IPV6`: IPv6 clients, destinations and names. The server's registry value
    // "IPv6" turns it on for every file; the tool does not write that value.
    bool ipv6 = false;
    int maxConnections = kDefaultMaxConnections;  // registry "Maximum Connections", else 64
    CTimeoutSetting timeout;
    LogSettings securityLog, systemLog, miscLog;
    bool auditRootSet = false;
    std::string auditRoot;
    // The loaded file set the port or the maximum explicitly: Save writes the set line even
    // when the value is the default, because the server would otherwise take the registry's.
    bool socksPortInFile = false;
    bool maxConnectionsInFile = false;

    // --- Entry lists (file order) -------------------------------------------------------------
    EntryList<CUnmatchedLine> unmatchedLines;
    EntryList<CAccessRule> accessRules;
    EntryList<CAuthRule> authRules;
    EntryList<CNetworkAlias> networkAliases;  // the built-in alias is always first
    EntryList<CGroupAlias> groupAliases;
    EntryList<CServerAlias> serverAliases;
    EntryList<CTimeAlias> timeAliases;
    EntryList<CFilterRule> filterRules;
    EntryList<CRoute> routes;
    EntryList<CModuleEntry> modules;
    EntryList<CProxyChain> proxyChains;
    EntryList<CVariable> variables;
    std::vector<CInterfaceInfo> interfaces;  // filled at construction; Reset keeps it
    std::vector<std::string> singleUsers;
    std::vector<std::vector<std::string>> certificateSubjects;  // attribute lists
    DirectoryCaches caches;

    // --- Hooks --------------------------------------------------------------------------------
    // Called after Reset, Load, MarkModified and every rename: the application redraws.
    std::function<void()> onChanged;
    // Called by the reader for every module line it adds, to identify the module library.
    // Without it the module is left unidentified (CModuleEntry::SetUnidentified).
    std::function<void(CModuleEntry&)> identifyModule;

    // --- Lifecycle ----------------------------------------------------------------------------
    // Set once by the application (str::kAnywhere "Anywhere") before the first real Reset.
    void SetBuiltInAliasName(std::string name);
    const std::string& BuiltInAliasName() const { return builtInAliasName_; }
    CNetworkAlias* BuiltInAlias() const;
    bool IsBuiltIn(const CNetworkAlias* alias) const;

    // Empties the document: settings to their defaults (maximum connections from the
    // registry), every entry list cleared, the built-in alias appended, not modified.
    void Reset();

    // Adds the file's entries to the document (it does not reset first). An empty path
    // reloads filePath. CR LF line ends are accepted.
    FileResult Load(const std::string& path = {});
    // Writes the whole document: a temporary file beside the target, flushed to disk, then
    // renamed over it, so that a failed save leaves the old file as it was. An empty path
    // writes filePath. On success the document is not modified.
    FileResult Save(const std::string& path = {});
    // The text Save writes.
    std::string ConfigText() const;

    // Adds one line (without its line end) as an entry, a setting or an unmatched line.
    void ParseLine(std::string_view line);
    // Collapses runs of blanks and tabs to one blank and trims both ends.
    static std::string NormalizeLine(std::string_view line);

    bool IsModified() const { return modified_; }
    void MarkModified();
    void SetModified(bool modified) { modified_ = modified; }

    // --- Queries ------------------------------------------------------------------------------
    // Index of the first alias with that name (case-sensitive), -1 when absent.
    int FindNetworkAlias(std::string_view name) const;
    int FindGroupAlias(std::string_view name) const;
    int FindTimeAlias(std::string_view name) const;
    int FindServerAlias(std::string_view name) const;

    // The alias a host pattern stands for; appended when no alias carries the same data.
    // The empty text gives the built-in alias.
    CNetworkAlias* FindOrAddNetworkAlias(std::string_view pattern);
    // The first server alias with this host (ignoring case), port and version; appended,
    // named after the host, when there is none.
    CServerAlias* FindOrAddServerAlias(const std::string& host, int port, bool version5);

    AliasUsage NetworkAliasUsers(const CNetworkAlias& alias) const;
    bool ServerAliasInUse(const CServerAlias& alias) const;
    AliasUsage TimeAliasUsers(const CTimeAlias& alias) const;
    AliasUsage GroupAliasUsers(const CGroupAlias& alias) const;

    // --- Deletes: refused (returning the usage) while the alias is in use ----------------------
    AliasUsage DeleteNetworkAlias(const CNetworkAlias* alias);
    bool DeleteServerAlias(const CServerAlias* alias);  // false while in use
    AliasUsage DeleteTimeAlias(const CTimeAlias* alias);
    AliasUsage DeleteGroupAlias(const CGroupAlias* alias);
    // Removes a rule or other entry from its list (the entry is destroyed). False when absent.
    template <class T>
    bool Remove(EntryList<T>& list, const T* entry);

    // --- Renames ------------------------------------------------------------------------------
    // Network and server aliases: rules point at the alias, so only the name changes. False
    // (nothing changed) when another alias of that kind has the name, ignoring case, or for
    // the built-in alias. Blanks become underscores.
    bool RenameNetworkAlias(CNetworkAlias& alias, std::string_view newName);
    bool RenameServerAlias(CServerAlias& alias, std::string_view newName);
    // Rewrite every rule's users field ("@old" becomes "@new") and every group's members; the
    // caller then sets the alias's own name.
    void RenameGroupAlias(std::string_view oldName, std::string_view newName);
    // Rewrite every rule's times field; the caller then sets the alias's own name.
    void RenameTimeAlias(std::string_view oldName, std::string_view newName);
    // A single user (prefix "") or certificate subject ("SSL:" / "+SSL:") renamed, or removed
    // when newText is empty, in every group alias; a group left without members is removed.
    void RenameMember(std::string_view prefix, std::string_view oldText, std::string_view newText);
    // The same for a member whose prefix changes with its text: members equal to oldPrefix +
    // the encoded old text become newPrefix + the encoded new text.
    void RenameMember(std::string_view oldPrefix, std::string_view oldText,
                      std::string_view newPrefix, std::string_view newText);
    // A certificate subject renamed (or removed when newAttributes is empty): the subject list
    // and every group alias member naming it ("SSL:" when an attribute begins with "CN", else
    // "+SSL:", then the encoded attributes joined with ", "). The old prefix is matched and the
    // new one written, so a subject that gains or loses its common name is still found.
    void RenameCertificateSubject(const std::vector<std::string>& oldAttributes,
                                  const std::vector<std::string>& newAttributes);
    // Adds the single users and certificate subjects a group lists to the document's lists.
    void CollectMembers(const CGroupAlias& group);

    // Reads the local interfaces through the platform layer into `interfaces`.
    void DiscoverInterfaces();

  private:
    void Changed();

    // The reading of one line, in steps: ParseLine classifies it by its keyword and hands it
    // to the reader of that line kind. A reader that returns false leaves the line unmatched.
    struct Line;
    void KeepUnmatched(const Line& line);
    // A host field (word i): the network alias it stands for.
    CNetworkAlias* HostField(const Line& line, size_t i);
    template <class Rule>
    void ReadRuleFields(const Line& line, size_t first, Rule& rule);
    void ReadAccessRule(const Line& line, bool deny);
    void ReadFilterRule(const Line& line);
    void ReadAuthRule(const Line& line, bool ban);
    void ReadRoute(const Line& line);
    void ReadNoProxy(const Line& line);
    void ReadProxyChain(const Line& line, bool version5);
    bool ReadModule(const Line& line);
    bool ReadAlias(const Line& line);
    bool ReadNetworkAlias(const Line& line);
    bool ReadGroupAlias(const Line& line);
    bool ReadServerAlias(const Line& line);
    bool ReadTimeAlias(const Line& line);
    bool ReadLogging(const Line& line);
    void ReadTimeout(const Line& line);
    void ReadSetting(const Line& line);

    std::string builtInAliasName_;
    bool modified_ = false;
};

template <class T>
bool CPolicyDoc::Remove(EntryList<T>& list, const T* entry) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == entry) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace document
