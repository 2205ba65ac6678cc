// Module identification for the administration tool.
//
// A module file is never loaded into the tool's own process: the helper program
// ruleadm-identify (tools/ruleadm-identify) loads it in a short-lived child process, calls its
// identification entry point and prints the descriptor, and the tool reads that output. A
// module that crashes or hangs while it is identified ends only the helper, which is killed
// when it exceeds the time limit. The library therefore stays unloaded in the tool, and
// CModuleEntry::libraryHandle stays null.
//
// Single-thread (GUI thread); IdentifyModule blocks for at most the time limit.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "admin/document/policy_entry.h"

namespace ruleadm {

// What the descriptor said (the fields the tool keeps).
struct ModuleIdentity {
    int interfaceVersion = 0;
    int kindFlags = 0;
    int methodNumber = 0;  // low byte of the descriptor's number
    std::string methodName, displayName, aboutText;
    bool hasDisplayName = false;
};

// Error codes of an identification: 1-3 as the server reports them, the rest the helper's.
enum IdentifyError : int {
    kIdentifyOk = 0,
    kIdentifyLoadFailed = 1,  // also "no such file", and every code not listed
    kIdentifyNoEntryPoint = 2,
    kIdentifyVersionMismatch = 3,  // also no descriptor at all
    kIdentifyCrashed = 4,
    kIdentifyTimedOut = 5,
    kIdentifyNoHelper = 6,
};

struct IdentifyResult {
    std::optional<ModuleIdentity> identity;
    int error = kIdentifyOk;
    QString detail;  // the helper's reason, when it gave one
};

// Identifies the module `stub` in `file` ("-" or empty: found by the stub in the module
// directory; a name without "/": in the module directory).
IdentifyResult IdentifyModule(const QString& file, const QString& stub);

// The stubs the module file offers through its STUB_enumerate entry point, in its order;
// empty when it has none. False when the helper failed (the Add is then refused).
bool EnumerateStubs(const QString& file, const QString& stub, QStringList* stubs,
                    IdentifyResult* failure);

// The error text of a code: "None", "Windows DLL Error", "Not a Socks v5 loadable module",
// "Version mismatch", and the helper's own texts.
QString IdentifyErrorText(int code);
// The text str::kLoadFailed shows: the error text, then the helper's reason on its own line.
QString IdentifyFailureText(const IdentifyResult& result);

// Copies an identification into an entry (display name: the file when the descriptor has
// none).
void ApplyIdentity(document::CModuleEntry& entry, const ModuleIdentity& identity);
// The document's identifyModule hook: identifies the entry, or marks it unidentified.
void IdentifyEntry(document::CModuleEntry& entry);

// The helper program: beside this program, else on PATH. Tests set it.
QString IdentifyProgram();
void SetIdentifyProgram(const QString& path);
// The time one identification may take, in milliseconds (default 5000).
void SetIdentifyTimeLimit(int milliseconds);
// The module directory: the registry's "Module Directory" under Software\Quorvane\Socks5\Server,
// else the installed module directory.
QString ModuleDirectory();

}  // namespace ruleadm
