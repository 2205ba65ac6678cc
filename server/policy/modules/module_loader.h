// Loadable modules: the `module` line, finding and loading a module library, its
// identification and init, the services table handed to it, and the registration of its
// handler into the handler tables.
//
// The policy reader calls the handler ModuleLineHandler returns once per `module` line of
// every read (start-up and each reconfigure). The module is loaded (dlopen only adds a
// reference when it is loaded already), initialised with the line's parameters and registered
// at once, replacing whatever held its number, so that later lines of the same read can name
// its method. Nothing is ever unloaded after a successful load, and no clean-up of a module is
// ever called: an entry stays in its table even when the module is no longer named.
//
// Where modules come from: a file written without a directory, and every module found by its
// name (file "-"), is looked up only in the module directory (the "Module Directory" setting),
// never on the library search path or in the working directory. A file whose path leaves the
// module directory (an absolute path elsewhere, or ".." components) is refused, and so is a
// library or directory that someone other than root or the server's own user could write
// (platform::LoadLibrary checks that).
//
// Failures report 3059 with one of the error texts below (after 3201 with the reason, when
// there is one) and return -1; the reader then marks the read fatal and the server ends with
// exit status 255.
//
// Thread-safety: the line handler runs on the one thread that reads the policy. The services
// table is built once and read-only afterwards; its functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentryd/module.h"
#include "server/core/types/handler_table.h"
#include "server/policy/hash_table.h"
#include "server/policy/messages.h"

namespace policy {

// Error texts of message 3059.
inline constexpr const char kModuleLoadFailed[] = "Windows DLL Error";
inline constexpr const char kModuleNoEntryPoint[] = "Not a Socks v5 loadable module";
inline constexpr const char kModuleVersionMismatch[] = "Version mismatch";
inline constexpr const char kModuleUnusable[] = "Module considers itself unusable";
inline constexpr const char kModuleNoKind[] = "Module cannot be used in this application";

// The parameters of a `module` line: lower-case key -> value, 13 buckets, newest first (a key
// given twice yields its later value).
using ModuleParameterTable = StringTable<std::string>;

// Reads the parameters (the rest of the line after the file): items key=value separated by
// white space; a value in double or single quotation marks runs to the matching mark (an
// unmatched mark: to the end of the line); an item without "=" takes the rest of the line as
// its key, with an empty value.
ModuleParameterTable ParseModuleParameters(std::string_view text);

// The lookup function handed to init: (key, table) -> value or null. The key is compared in
// lower case.
const char* LookupModuleParameter(const char* key, void* table);

// A `module` line split into its words: name, file (quotation marks removed) and parameters.
struct ModuleLine {
    std::string name;
    std::string file;
    std::string parameters;
};
// False when the line holds no file after the name (such a line is ignored).
bool SplitModuleLine(std::string_view text, ModuleLine* out);

// True when the parameters hold a secret that anyone who reads the policy file can read: a
// key containing "password" or "secret" with a non-empty value.
bool ModuleParametersHoldPassword(const ModuleParameterTable& parameters);

// A module loaded, identified and registered by a line.
struct ModuleRecord {
    ModuleDescriptor* descriptor = nullptr;
    std::string file;  // the file text of the line
    std::string name;  // the module name
};

struct ModuleLoadOptions {
    // Where modules are found; empty means SENTRYD_MODULE_INSTALL_DIR.
    std::string directory;
    // The policy file being read: when others may read it and a line holds a password, 3200
    // warns. Empty: no check.
    std::string policyPath;
    // Messages 3058, 3059, 3200 and 3201 go here (line number set); null drops them.
    MessageSink* sink = nullptr;
    // Each successfully handled line is appended here when set.
    std::vector<ModuleRecord>* records = nullptr;
};

// Handles one `module` line (`text` is what follows the keyword): 0 when the module was
// loaded and registered (or its entry had an empty name and was left out), 1 when the line
// names no file and is ignored, -1 on failure (3059 reported).
int HandleModuleLine(int line, std::string_view text, const ModuleLoadOptions& options);

// The handler for ReadEnvironment::moduleLine; copies `options`.
std::function<int(int line, std::string_view text)> ModuleLineHandler(ModuleLoadOptions options);

// Loading alone (used by HandleModuleLine, and by tools that only identify modules): the
// library for (name, file), its NAME_identify entry point called and the version checked. On
// success the descriptor holds the library handle. On failure returns null with *errorText
// one of the error texts above and *reason the detail (dlerror's text, the refusal), which
// may be empty.
ModuleDescriptor* LoadModule(const std::string& name, const std::string& file,
                             const std::string& directory, std::string* errorText,
                             std::string* reason);

// The path a module would be loaded from, or "" with *reason set when (name, file) is
// refused. For file "-", `lib` chooses "lib%s.so" over "%s.so".
std::string ModulePath(const std::string& name, const std::string& file,
                       const std::string& directory, bool lib, std::string* reason);

// The handler table a module's kind bits select: the first bit present in the order 1, 8,
// 2, 4, 16, 32; false when none is.
bool ModuleKind(uint32_t flags, core::HandlerKind* kind);

// The services table handed to every module (built at first use). Words 0 and 1 are the
// buffered socket IO of the core, which installs them at start-up with SetModuleIoServices
// (null until then).
const ModuleServices* GetModuleServices();
using ModuleIoRecv = int (*)(int socket, core::IoContext* io, void* buffer, int size, int flags,
                             int options, double* budget);
using ModuleIoSend = int (*)(int socket, core::IoContext* io, const void* data, int length,
                             int options, double* budget);
void SetModuleIoServices(ModuleIoRecv recv, ModuleIoSend send);

}  // namespace policy
