/*
 * Turns each `module` line into an entry in a handler table. HandleModuleLine drives this: it
 * splits the line, parses the parameters, has the library path checked and opened, calls the
 * identify function and init, and registers the handler in the table its flags select; a failed
 * step skips those after it. The parameter table belongs to that one call, while the library and
 * its descriptor outlive it. In the other direction, modules reach the server through a table of
 * function pointers whose two IO entries forward to atomics that SetModuleIoServices fills.
 */
#include "server/policy/modules/module_loader.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dynload.h"
#include "platform/zqlog.h"
#include "resources/messages.h"
#include "server/policy/names.h"
#include "server/policy/patterns.h"

using core::HandlerEntry;
using core::HandlerFn;
using core::HandlerKind;
using core::Handlers;
using core::IoContext;
using core::kHandlerSlots;
using core::kTextSize;

#ifndef SENTRYD_MODULE_INSTALL_DIR
#define SENTRYD_MODULE_INSTALL_DIR "/usr/local/lib/sentryd/modules"
#endif

namespace policy {

namespace {

constexpr int kParameterBuckets = 13;
constexpr size_t kMaxEntryName = kTextSize - 1;

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void SkipSpace(std::string_view& cursor) {
    while (!cursor.empty() && IsSpace(cursor.front())) cursor.remove_prefix(1);
}

// A word, or text in double or single quotation marks up to the matching mark (quotes
// removed); an unmatched mark takes the rest of the text.
std::string TakeQuotedOrWord(std::string_view& cursor) {
    SkipSpace(cursor);
    if (cursor.empty()) return {};
    char q = cursor.front();
    if (q == '"' || q == '\'') {
        cursor.remove_prefix(1);
        size_t end = cursor.find(q);
        std::string value(cursor.substr(0, end));
        // The cursor moves just past the closing mark: from `"a b" x=1` the value is `a b` (end is
        // 3) and ` x=1` is left.
        cursor.remove_prefix(end == std::string_view::npos ? cursor.size() : end + 1);
        return value;
    }
    size_t i = 0;
    while (i < cursor.size() && !IsSpace(cursor[i])) ++i;
    std::string word(cursor.substr(0, i));
    cursor.remove_prefix(i);
    return word;
}

void Report(const ModuleLoadOptions& options, Message message) {
    if (options.sink != nullptr) options.sink->Report(message);
}

// True when the mode has the read bit for others, as in 0644 but not 0640. An empty path or a
// failed stat gives false, so the caller then gives no warning.
bool ReadableByOthers(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// Words 2, 3 and 14 of the services table.

bool ServiceKind(uint32_t kind, HandlerKind* out) {
    // The first matching kind in this order wins, and the order differs from that of ModuleKind: a
    // word with both the kServerMethod and kUnconsulted bits gives kServerMethod here and
    // kUnconsulted there.
    static constexpr HandlerKind kOrder[] = {
        HandlerKind::kClientMethod, HandlerKind::kServerMethod, HandlerKind::kFilter,
        HandlerKind::kCommand,      HandlerKind::kUnconsulted,  HandlerKind::kAuthorization};
    for (HandlerKind k : kOrder) {
        if (kind & static_cast<uint32_t>(k)) {
            *out = k;
            return true;
        }
    }
    return false;
}

// *count is the buffer's capacity on entry and the number of bytes written on return. Room for
// kHandlerSlots entries is demanded up front because the copying loop does not check bounds
// itself.
int ListHandlersService(uint32_t kind, uint8_t* buffer, int* count) {
    HandlerKind k;
    if (buffer == nullptr || count == nullptr || *count < kHandlerSlots || !ServiceKind(kind, &k))
        return -1;
    int n = 0;
    for (const HandlerEntry& e : Handlers(k).List()) buffer[n++] = uint8_t(e.number & 0xff);
    *count = n;
    return 0;
}

int GetHandlerService(uint32_t kind, int number, ModuleHandlerEntry* out) {
    HandlerKind k;
    HandlerEntry e;
    if (out == nullptr || !ServiceKind(kind, &k) || Handlers(k).Lookup(number, &e) != 0) return -1;
    // The entry is copied byte for byte into the module's own type, so both types must keep the
    // same field layout; a differing size stops the build here.
    static_assert(sizeof(ModuleHandlerEntry) == sizeof(HandlerEntry));
    std::memcpy(static_cast<void*>(out), &e, sizeof e);
    return 0;
}

int RealmNumberService(const char* realm) {
    return realm == nullptr ? -1 : RealmNumber(realm);
}

std::atomic<ModuleIoRecv> g_ioRecv{nullptr};
std::atomic<ModuleIoSend> g_ioSend{nullptr};

// The two IO words go through these, so that the table can be built before the core has
// installed its IO (and modules that copied the table keep working).
int RecvService(int socket, ModuleIoContext* io, void* buffer, int size, int flags, int options,
                double* budget) {
    // Loading once into a local makes the pointer that is tested also the one that is called, even
    // if SetModuleIoServices stores another in between.
    ModuleIoRecv f = g_ioRecv.load();
    if (f == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return f(socket, reinterpret_cast<IoContext*>(io), buffer, size, flags, options, budget);
}

int SendService(int socket, ModuleIoContext* io, const void* data, int length, int options,
                double* budget) {
    ModuleIoSend f = g_ioSend.load();
    if (f == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return f(socket, reinterpret_cast<IoContext*>(io), data, length, options, budget);
}

ModuleServices BuildServices() {
    ModuleServices s{};
    s.recv = RecvService;
    s.send = SendService;
    s.listHandlers = ListHandlersService;
    s.getHandler = GetHandlerService;
    // The module catalogue has the layout of zqlog::Catalogue (checked in abi_check.cpp).
    s.logOpen = reinterpret_cast<uint32_t (*)(const ModuleCatalogue*)>(&ZqLogOpen);
    s.logUpdate = &ZqLogUpdate;
    s.logClose = &ZqLogClose;
    s.getServerAlias = &GetServerAlias;
    s.realmNumber = RealmNumberService;
    return s;
}

}  // namespace

// Each round consumes an item at least through its "=", so the loop must end. `Mode=fast Key="a b"
// last` gives mode -> `fast`, key -> `a b` and, with no "=" left, last -> empty text. Values keep
// their case.
ModuleParameterTable ParseModuleParameters(std::string_view text) {
    ModuleParameterTable table(kParameterBuckets);
    std::string_view cursor = text;
    while (true) {
        SkipSpace(cursor);
        if (cursor.empty()) break;
        size_t eq = cursor.find('=');
        if (eq == std::string_view::npos) {
            std::string_view key = cursor;
            while (!key.empty() && IsSpace(key.back())) key.remove_suffix(1);
            table.Insert(LowerCase(key), std::string());
            break;
        }
        std::string key = LowerCase(cursor.substr(0, eq));
        cursor.remove_prefix(eq + 1);
        std::string value;
        // TakeQuotedOrWord skips leading blanks, so it is used only when a mark follows the "="
        // directly. In `a= b=1` this leaves a with an empty value and reads b as the next item;
        // skipping would give a the value `b=1`.
        if (!cursor.empty() && (cursor.front() == '"' || cursor.front() == '\'')) {
            value = TakeQuotedOrWord(cursor);
        } else {
            size_t i = 0;
            while (i < cursor.size() && !IsSpace(cursor[i])) ++i;
            value = std::string(cursor.substr(0, i));
            cursor.remove_prefix(i);
        }
        table.Insert(std::move(key), std::move(value));
    }
    return table;
}

// The returned text is the table's own string, not a copy. HandleModuleLine keeps the table in a
// local, so a module must copy during init any value it needs later.
const char* LookupModuleParameter(const char* key, void* table) {
    if (key == nullptr || table == nullptr) return nullptr;
    const std::string* value =
        static_cast<const ModuleParameterTable*>(table)->Find(LowerCase(key));
    return value == nullptr ? nullptr : value->c_str();
}

// For `auth "my file.so" a=1` the name is `auth`, the file `my file.so` and the parameters ` a=1`,
// whose leading blank the parameter parser skips. A file written as `""` still counts as present;
// ModulePath then refuses it.
bool SplitModuleLine(std::string_view text, ModuleLine* out) {
    std::string_view cursor = text;
    SkipSpace(cursor);
    size_t i = 0;
    while (i < cursor.size() && !IsSpace(cursor[i])) ++i;
    out->name = std::string(cursor.substr(0, i));
    cursor.remove_prefix(i);
    SkipSpace(cursor);
    if (out->name.empty() || cursor.empty()) return false;
    out->file = TakeQuotedOrWord(cursor);
    out->parameters = std::string(cursor);
    return true;
}

// Relies on ParseModuleParameters having put the keys in lower case: `DbPassword=x` is found by
// the plain search, while `password=` with no value does not count.
bool ModuleParametersHoldPassword(const ModuleParameterTable& parameters) {
    bool found = false;
    parameters.ForEach([&](const std::string& key, const std::string& value) {
        if (!value.empty() &&
            (key.find("password") != std::string::npos || key.find("secret") != std::string::npos))
            found = true;
    });
    return found;
}

std::string ModulePath(const std::string& name, const std::string& file,
                       const std::string& directory, bool lib, std::string* reason) {
    std::string dir = directory.empty() ? SENTRYD_MODULE_INSTALL_DIR : directory;
    char real[PATH_MAX];
    // Resolving the root removes symbolic links and ".." from it, so that it can be compared as
    // text with the resolved parent directory below.
    if (realpath(dir.c_str(), real) == nullptr) {
        *reason = "module directory " + dir + ": " + std::strerror(errno);
        return {};
    }
    std::string root(real);

    std::string candidate;
    if (file == "-") {
        // The name becomes part of the path in this branch, so one with a slash, which could lead
        // into another directory, is refused.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            *reason = "module name " + name + " cannot name a file";
            return {};
        }
        candidate = root + "/" + (lib ? "lib" : "") + name + ".so";
    } else if (!file.empty() && file.front() == '/') {
        candidate = file;
    } else {
        candidate = root + "/" + file;
    }

    // The directory part, canonical, must be the module directory or one below it.
    size_t slash = candidate.rfind('/');
    std::string parent = slash == 0 ? "/" : candidate.substr(0, slash);
    std::string base = candidate.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        *reason = file + ": not a module file";
        return {};
    }
    if (realpath(parent.c_str(), real) == nullptr) {
        *reason = parent + ": " + std::strerror(errno);
        return {};
    }
    std::string realParent(real);
    // The character after the prefix must be a slash: with root `/opt/m`, `/opt/m/sub` passes but
    // `/opt/mods` does not, although it starts with the same six characters. Root `/` is itself
    // the slash, so for it the prefix is enough.
    bool inside = realParent == root || (realParent.size() > root.size() &&
                                         realParent.compare(0, root.size(), root) == 0 &&
                                         (root == "/" || realParent[root.size()] == '/'));
    if (!inside) {
        *reason = file + ": outside the module directory " + root;
        return {};
    }
    return (realParent == "/" ? "" : realParent) + "/" + base;
}

ModuleDescriptor* LoadModule(const std::string& name, const std::string& file,
                             const std::string& directory, std::string* errorText,
                             std::string* reason) {
    reason->clear();
    void* library = nullptr;
    for (bool lib : {false, true}) {
        if (lib && file != "-") break;
        std::string why;
        std::string path = ModulePath(name, file, directory, lib, &why);
        if (!path.empty()) library = platform::LoadLibrary(path, &why);
        if (library != nullptr) break;
        // Both attempts can fail for the same cause, such as a missing module directory, so a
        // reason already in the text is not added again.
        if (reason->find(why) == std::string::npos) *reason += (reason->empty() ? "" : "; ") + why;
    }
    if (library == nullptr) {
        *errorText = kModuleLoadFailed;
        return nullptr;
    }
    reason->clear();

    // The entry point is named after the module name on the line, not after the file: name `foo`
    // with file `bar.so` needs the symbol foo_identify.
    std::string symbol = name + "_identify";
    void* entry = platform::FindSymbol(library, symbol.c_str(), reason);
    if (entry == nullptr) {
        platform::FreeLibrary(library);
        *errorText = kModuleNoEntryPoint;
        return nullptr;
    }
    reason->clear();
    ModuleDescriptor* d = reinterpret_cast<ModuleIdentify>(entry)();
    if (d == nullptr || d->version != MODULE_INTERFACE_VERSION) {
        // The text is built before FreeLibrary because the descriptor may lie in the library's
        // memory. A null descriptor leaves the reason empty, so only the version error is
        // reported.
        if (d != nullptr)
            *reason = "interface version " + std::to_string(d->version) + ", wanted " +
                      std::to_string(MODULE_INTERFACE_VERSION);
        platform::FreeLibrary(library);
        *errorText = kModuleVersionMismatch;
        return nullptr;
    }
    d->library = library;
    return d;
}

bool ModuleKind(uint32_t flags, HandlerKind* kind) {
    static constexpr HandlerKind kOrder[] = {
        HandlerKind::kClientMethod, HandlerKind::kUnconsulted, HandlerKind::kServerMethod,
        HandlerKind::kFilter,       HandlerKind::kCommand,     HandlerKind::kAuthorization};
    for (HandlerKind k : kOrder) {
        if (flags & static_cast<uint32_t>(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

int HandleModuleLine(int line, std::string_view text, const ModuleLoadOptions& options) {
    ModuleLine parts;
    if (!SplitModuleLine(text, &parts)) return 1;

    // Shared exit for the failures after the split: the detail goes out first when there is one,
    // then the load failure.
    auto fail = [&](const char* errorText, const std::string& reason) {
        if (!reason.empty())
            Report(options, MakeMessage(line, msg::kConfigModuleError, parts.name, reason));
        Report(options, MakeMessage(line, msg::kConfigModuleLoadFailed, parts.file, errorText));
        return -1;
    };

    ModuleParameterTable parameters = ParseModuleParameters(parts.parameters);
    if (ModuleParametersHoldPassword(parameters) && ReadableByOthers(options.policyPath))
        Report(options,
               MakeMessage(line, msg::kConfigModuleLineReadable, options.policyPath, line));

    std::string errorText, reason;
    ModuleDescriptor* d =
        LoadModule(parts.name, parts.file, options.directory, &errorText, &reason);
    if (d == nullptr) return fail(errorText.c_str(), reason);
    if (options.records != nullptr) options.records->push_back({d, parts.file, parts.name});

    void* context = nullptr;
    if (d->init != nullptr) {
        ModuleParameters block{&parameters, &LookupModuleParameter};
        context = d->init(&block, GetModuleServices());
        // The library stays loaded: init may have started something that still runs, and
        // the server is about to end anyway.
        if (context == nullptr) return fail(kModuleUnusable, {});
    }

    // `!module_name=x` on the line takes precedence over the descriptor's method name. If the
    // resulting name is empty, nothing is registered, yet the line still counts as loaded and
    // returns 0.
    const std::string* alias = parameters.Find("!module_name");
    std::string entryName = alias != nullptr ? *alias : d->methodName ? d->methodName : "";
    if (entryName.size() > kMaxEntryName) entryName.resize(kMaxEntryName);
    HandlerKind kind;
    if (!ModuleKind(d->flags, &kind)) return fail(kModuleNoKind, {});
    if (!entryName.empty()) {
        // Only the low byte of the number is kept: 0x102 registers as 2. The flags go along whole,
        // although a single kind bit chose the table.
        Handlers(kind).Register(int(d->number & 0xff), entryName.c_str(), context, d->flags,
                                reinterpret_cast<HandlerFn>(d->handler));
    }

    Report(options, MakeMessage(line, msg::kConfigModuleLoaded,
                                d->displayName ? d->displayName : parts.file));
    return 0;
}

std::function<int(int line, std::string_view text)> ModuleLineHandler(ModuleLoadOptions options) {
    // The copy of options still holds the sink and records pointers, so what they point to must
    // live as long as the returned handler.
    return [options](int line, std::string_view text) {
        return HandleModuleLine(line, text, options);
    };
}

const ModuleServices* GetModuleServices() {
    static const ModuleServices services = BuildServices();
    return &services;
}

// This may run before or after the services table is built, because RecvService and SendService
// read the pointers on each call. The two stores are separate, so another thread can briefly see
// one without the other.
void SetModuleIoServices(ModuleIoRecv recv, ModuleIoSend send) {
    g_ioRecv = recv;
    g_ioSend = send;
}

}  // namespace policy
