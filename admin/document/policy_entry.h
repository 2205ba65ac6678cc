// Entries of the administration document: one class per kind of policy-file line.
//
// Every entry is plain, copyable data with public fields, so that an editor can work on a copy
// and the page that opened it can assign the copy back. Rules refer to alias entries by raw,
// non-owning pointers; the alias lists of CPolicyDoc own the aliases, and the document's
// reference checks keep an alias alive while a rule points at it.
//
// Lines kept as written. When the reader meets a line whose exact meaning to the server the
// fields cannot carry (a host written as "0.0.0.0", a proxy line with several servers, a rule
// with a missing field, ...), the entry takes its fields as well as it can and also keeps the
// line as read. GetConfigLine then writes that line unchanged for as long as the entry's own
// fields are unchanged; an edit of any field makes the entry write itself from its fields
// again. Renames made through CPolicyDoc patch such a line in place instead.
//
// Thread-compatibility: entries are used on one thread (the GUI thread) at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace document {

// Percent-encodes an alias name or group description for the file: letters, digits and
// + - . / @ _ are copied; every other byte becomes "%" and two lower-case hex digits.
std::string EncodeName(std::string_view name);
// Reverses EncodeName: "%" and two hex digits (either case) give their byte. A "%" that is not
// followed by two hex digits is copied as it is, as the server's reader does.
std::string DecodeName(std::string_view text);
// Alias editors and renames store new names with every blank turned into an underscore.
std::string UnderscoreBlanks(std::string_view name);

class CPolicyEntry {
  public:
    virtual ~CPolicyEntry() = default;

    // The entry's complete policy-file line, ending in "\n": the line as read while the entry
    // keeps it (see above), else Render().
    virtual std::string GetConfigLine() const;

    // The line written from the fields alone, ending in "\n".
    virtual std::string Render() const = 0;

    // True while GetConfigLine writes the line as read.
    bool IsVerbatim() const;
    // The line as read (no line end); empty when the entry is written from its fields.
    const std::string& VerbatimLine() const { return verbatim_; }
    // Used by the reader: keep `line` (no line end) for as long as the fields stay as they are.
    void KeepVerbatim(std::string line);
    // Replaces one blank-separated word of the kept line (word 0 is the keyword) and takes the
    // current fields as the unchanged state. Used by renames.
    void PatchVerbatimWord(size_t index, const std::string& word);
    void DropVerbatim();

  protected:
    CPolicyEntry() = default;
    CPolicyEntry(const CPolicyEntry&) = default;
    CPolicyEntry& operator=(const CPolicyEntry&) = default;

    // The entry's own fields (and the identity of the aliases it points at) as one string;
    // a change of it means the entry was edited.
    virtual std::string FieldKey() const = 0;

  private:
    std::string verbatim_;
    std::string verbatimKey_;
};

class CNetworkAlias;
class CServerAlias;

// A network alias: "alias network NAME PATTERN".
class CNetworkAlias : public CPolicyEntry {
  public:
    enum Kind { kSingleHost = 0, kDomain = 1, kRange = 2, kSubnet = 3 };

    int kind = kSingleHost;
    std::string name;           // unique among the network aliases
    std::string hostName;       // kind 0: host name (may be empty); kind 1: ".domain"
    std::string address;        // kind 0: IP address; kind 2: first address; kind 3: network
    std::string secondAddress;  // kind 2: last address; kind 3: mask, possibly empty

    // The host field a rule referencing this alias carries; empty means any address ("-" in
    // the file). The built-in alias renders as any.
    std::string GetPattern() const;
    // The pattern as written in the alias line itself (0.0.0.0 forms are not emptied).
    std::string FilePattern() const;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A server alias: "alias server NAME HOST PORT 4|5".
class CServerAlias : public CPolicyEntry {
  public:
    std::string name;
    std::string host;  // host name or IP address
    int port = 1080;
    bool version5 = true;  // true SOCKS 5, false SOCKS 4

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A time alias: "alias time NAME exact M/D/Y/H:MM:SS - M/D/Y/H:MM:SS" or
// "alias time NAME days Mon,Tue H:MM:SS - H:MM:SS".
class CTimeAlias : public CPolicyEntry {
  public:
    enum Kind { kExact = 0, kDays = 1 };

    std::string name;
    int startYear = 0, startMonth = 0, startDay = 0;  // exact dates only; month 1..12
    int startHour = 0, startMinute = 0, startSecond = 0;
    int endYear = 0, endMonth = 0, endDay = 0;  // exact dates only
    int endHour = 0, endMinute = 0, endSecond = 0;
    std::array<bool, 7> days{};  // days of week only: [0] Monday .. [6] Sunday
    int kind = kExact;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A group alias: "alias group NAME DESCRIPTION MEMBERS".
class CGroupAlias : public CPolicyEntry {
  public:
    std::string name;
    std::string description;
    // Members separated by commas, each a kind prefix ("NT:", "+NT:", "NDS:", "+NDS:", "SSL:",
    // "+SSL:", "@" for another group alias, none for a single user) and the encoded name.
    std::string members;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A permit or deny line. List fields (methods, commands, users, times) are comma-separated;
// empty means any. They are written without blanks.
class CAccessRule : public CPolicyEntry {
  public:
    int action = 0;       // 0 permit, 1 deny
    std::string methods;  // authentication method keywords
    std::string commands;
    CNetworkAlias* source = nullptr;
    CNetworkAlias* destination = nullptr;
    std::string sourcePorts;
    std::string destinationPorts;
    std::string times;     // time alias names
    std::string users;     // user names and "@" group alias references
    bool changed = false;  // created or edited and not yet shown in the policy view

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A filter line: the fields of an access rule with the filter module's name for the action.
class CFilterRule : public CPolicyEntry {
  public:
    std::string filterName;
    std::string methods;
    std::string commands;
    CNetworkAlias* source = nullptr;
    CNetworkAlias* destination = nullptr;
    std::string sourcePorts;
    std::string destinationPorts;
    std::string times;
    std::string users;
    bool changed = false;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// An auth line, or with `ban` set a ban line ("ban SOURCE PORTS"), which refuses the source
// every method. Both kinds share one list because the server evaluates them as one list.
class CAuthRule : public CPolicyEntry {
  public:
    CNetworkAlias* source = nullptr;
    std::string ports;
    std::string methods;  // empty means any; not written for a ban
    bool changed = false;
    bool ban = false;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A socks4, sentryd or noproxy line; the keyword follows from the server: none gives noproxy,
// a version-5 server sentryd, a version-4 server socks4.
class CProxyChain : public CPolicyEntry {
  public:
    CNetworkAlias* destination = nullptr;
    std::string ports;
    CServerAlias* server = nullptr;  // none: direct connection
    bool changed = false;

    std::string Keyword() const;
    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A route line.
class CRoute : public CPolicyEntry {
  public:
    CNetworkAlias* destination = nullptr;
    std::string ports;
    std::string interfaceName;  // IP address or name of the local interface

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A module line, with the identification the plug-in code obtained from the module library.
class CModuleEntry : public CPolicyEntry {
  public:
    // Kind flag bits.
    enum : int { kServerAuthentication = 2, kFilter = 4 };

    std::string name;
    std::string file;        // "-" or empty: the library is found by the module name
    std::string parameters;  // the rest of the line
    int kindFlags = 0;
    std::string displayName;
    std::string aboutText;
    std::string methodName;  // name rules use in method lists and as filter name
    int methodNumber = 0;
    int interfaceVersion = 0;
    void* libraryHandle = nullptr;  // owned by the plug-in code, not by the entry

    // Fills the identification of a module that could not be identified
    // (str::kAboutUnknownModules).
    void SetUnidentified();
    // The label of a module without a display name: the module name when the library is
    // found by it (file "-"), else the file's name without directory and extension.
    std::string FallbackDisplayName() const;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// The idle time-out: "timeout VALUE UNITWORD".
class CTimeoutSetting : public CPolicyEntry {
  public:
    enum Unit { kSeconds = 0, kMinutes = 1, kHours = 2, kDays = 3, kWeeks = 4, kFortnights = 5 };

    int value = 15;
    int unit = kMinutes;

    // The time-out in seconds as the server computes it from this entry's line.
    long Seconds() const;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A set line for a variable the document has no setting for: "set NAME VALUE". The value is
// the rest of the line as written; an empty value writes "set NAME".
class CVariable : public CPolicyEntry {
  public:
    std::string name;
    std::string value;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A line the server ignores and the document does not understand, written back as read.
class CUnmatchedLine : public CPolicyEntry {
  public:
    std::string text;

    std::string Render() const override;

  protected:
    std::string FieldKey() const override;
};

// A local network interface (not a policy entry).
struct CInterfaceInfo {
    std::string adapterName;
    std::string address;  // dotted IPv4 address, "0.0.0.0" or "unknown"
    // Its IPv6 addresses but link-local ones, which a route to an IPv6 destination uses.
    std::vector<std::string> addresses6;

    // The addresses to show: the IPv4 one, then the IPv6 ones ("10.0.0.5, 2001:db8::5"); an
    // interface with IPv6 addresses only shows those.
    std::string AddressesText() const;
};

// Words of the file.
extern const std::array<const char*, 8> kLevelWords;  // fatal .. ludicrous
extern const std::array<const char*, 6> kUnitWords;   // seconds .. fortnights

}  // namespace document
