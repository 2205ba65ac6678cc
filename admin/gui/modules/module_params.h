// Module parameter strings: the rest of a `module` line, as the parameter dialogs read and
// write it. Plain C++ without Qt, so that tests and a fuzzer can call it directly.
//
// Reading: tokens separated by white space. A token's key runs to the next "=" (or to the end
// of the string, the value then empty); a value that starts with a double or a single quote
// runs to the matching quote, which is removed (to the end of the string when it has none);
// any other value runs to the next white space. Keys compare ignoring case; a key given twice
// yields its later value, as on the server.
//
// Writing: each dialog writes its keys in a fixed order, separated by single spaces. Values
// are written as typed, without escaping, so the dialogs refuse values that would cut or
// inject parameters (see Unsafe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruleadm::params {

struct Parameter {
    std::string key;
    std::string value;
};

std::vector<Parameter> Parse(std::string_view text);

// The later value of `key` (ignoring case), or nothing when the key is absent.
std::optional<std::string> Find(const std::vector<Parameter>& list, std::string_view key);
// "1", "on", "yes", "true", ignoring case.
bool IsTrue(std::string_view value);
// Find + IsTrue.
bool FindTrue(const std::vector<Parameter>& list, std::string_view key);

// The first character of `value` that a written parameter cannot carry: a double or single
// quote, a line end or "#"; and, for a value written without quotes, also a blank or tab.
// 0 when the value is safe.
char Unsafe(std::string_view value, bool quoted);

// "username" and "password" of the user-name-and-password dialog.
struct UserPassword {
    std::string username, password;
};
UserPassword ReadUserPassword(std::string_view text);
std::string Write(const UserPassword& p);

// "file" and "noquery" of the password-file dialog.
struct PasswordFile {
    std::string file;
    bool exportInfo = true;  // no true "noquery"
};
PasswordFile ReadPasswordFile(std::string_view text);
// " noquery=1" only with the query option and the export box unchecked.
std::string Write(const PasswordFile& p, bool queryOption);

// NT logon scope: "global", "userspecified", "noquery".
struct NtLogon {
    bool global = false;
    bool userSpecified = false;
    bool exportInfo = true;
};
NtLogon ReadNtLogon(std::string_view text);
std::string Write(const NtLogon& p);

// NetWare: NDS with name, password and tree; bindery servers in the order they are tried.
struct Netware {
    bool nds = false;
    std::string username, password, tree;
    bool bindery = false;
    std::vector<std::string> servers;
    bool exportInfo = true;
};
Netware ReadNetware(std::string_view text);
std::string Write(const Netware& p);

// RADIUS: server, secret, identifier, time-out, and the credentials cache.
struct Radius {
    std::string host, secret, identifier;
    std::string retry = "5";  // as typed; written as a number when not 0
    bool exportInfo = true;
    bool cache = false;
    std::string cacheFile;            // empty: the dialog's default
    std::string lifetimeHours = "1";  // as typed
};
Radius ReadRadius(std::string_view text);
// queryOption: the module is "server_password_radius" (noquery and the cache are its own).
// The numbers must have been checked (RetryValid, LifetimeValid).
std::string Write(const Radius& p, bool queryOption);
// Whole numbers from 0 to 32000 and from 0 to 768.
bool RetryValid(std::string_view text);
bool LifetimeValid(std::string_view text);

// HTTP filter: the three filter kinds and their contributions.
struct Category {
    const char* keyword;
    const char* text;
};
const std::vector<Category>& CyberPatrolCategories();  // in the order of the design's table
const std::vector<Category>& WebsterCategories();

struct HttpFilter {
    bool own = false;
    std::string ownFile;
    bool cyberPatrol = false;
    std::string cpFile, cpTopics;  // topics as stored: keywords joined by ", "
    bool webster = false;
    std::string websterFile, websterTopics;
};
HttpFilter ReadHttpFilter(std::string_view text);
// Topics (and NetWare server lists) split at commas and blanks.
std::vector<std::string> SplitTopics(std::string_view text);
// The keywords of the `checked` categories, in the order of their display texts (ignoring
// case, as the sorted list shows them), joined by ", ".
std::string OrderedTopics(const std::vector<Category>& categories,
                          const std::vector<std::string>& checked);
// The pages' contributions, empty for a disabled page: quorvane="F";
// cpdata="F" cptopics="T"; websterfile="F" webstertopics="T".
std::string OwnContribution(const HttpFilter& p);
std::string CyberPatrolContribution(const HttpFilter& p);
std::string WebsterContribution(const HttpFilter& p);
// The non-empty contributions joined by single spaces.
std::string Join(const std::vector<std::string>& contributions);

}  // namespace ruleadm::params
