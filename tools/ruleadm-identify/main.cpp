// ruleadm-identify: loads one module library in this short-lived process, asks its
// identification entry point (or its stub list) and prints the answer for the administration
// tool. The format is in README.md; the tool parses it in admin/gui/modules/module_identify.cpp.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dynload.h"
#include "sentryd/module.h"

namespace {

constexpr size_t kTextLimit = 4096;

enum Exit { kOk = 0, kLoadFailed = 1, kNoEntryPoint = 2, kVersionMismatch = 3, kUsage = 64 };

int Fail(int code, const std::string& detail) {
    std::fprintf(stderr, "error %d: %s\n", code, detail.c_str());
    return code;
}

// One line "key value", the value escaped so that it stays on its line.
void PrintField(const char* key, const char* value) {
    std::string out = key;
    out += ' ';
    const size_t n = strnlen(value, kTextLimit);
    for (size_t i = 0; i < n; ++i) {
        switch (value[i]) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += value[i];
        }
    }
    std::printf("%s\n", out.c_str());
}

// Loads the module the way the server finds it: by its stub in the module directory for
// "-", from the module directory for a bare file name, as given otherwise.
void* LoadModule(const std::string& stub, const std::string& file, const std::string& dir,
                 std::string* loaded, std::string* error) {
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    if (file.empty() || file == "-") {
        for (const std::string& name : {stub + ".so", "lib" + stub + ".so"}) {
            *loaded = base + name;
            if (void* lib = platform::LoadLibrary(*loaded, error)) return lib;
        }
        return nullptr;
    }
    *loaded = file.find('/') == std::string::npos ? base + file : file;
    return platform::LoadLibrary(*loaded, error);
}

int Identify(void* library, const std::string& stub, const std::string& loaded) {
    std::string error;
    void* symbol = platform::FindSymbol(library, (stub + "_identify").c_str(), &error);
    if (symbol == nullptr) return Fail(kNoEntryPoint, error);
    auto identify = reinterpret_cast<ModuleIdentify>(symbol);
    ModuleDescriptor* d = identify();
    if (d == nullptr) return Fail(kVersionMismatch, "the entry point returned no descriptor");
    if (d->version != MODULE_INTERFACE_VERSION)
        return Fail(kVersionMismatch, "interface version " + std::to_string(d->version));
    std::printf("version %u\nflags %u\nnumber %u\n", d->version, d->flags, d->number);
    PrintField("method", d->methodName != nullptr ? d->methodName : "");
    if (d->displayName != nullptr) PrintField("display", d->displayName);
    PrintField("about", d->aboutText != nullptr ? d->aboutText : "");
    PrintField("library", loaded.c_str());
    return kOk;
}

int Enumerate(void* library, const std::string& stub) {
    std::string error;
    void* symbol = platform::FindSymbol(library, (stub + "_enumerate").c_str(), &error);
    if (symbol == nullptr) return kOk;  // no list: the stub stays as it is
    auto enumerate = reinterpret_cast<const char* const* (*)(void)>(symbol);
    const char* const* list = enumerate();
    for (int i = 0; list != nullptr && list[i] != nullptr && i < 256; ++i)
        PrintField("stub", list[i]);
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // A module that crashes here leaves no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc != 5 ||
        (std::strcmp(argv[1], "identify") != 0 && std::strcmp(argv[1], "enumerate") != 0))
        return Fail(kUsage, "usage: ruleadm-identify identify|enumerate STUB FILE MODULEDIR");
    const std::string stub = argv[2];
    std::string loaded, error;
    void* library = LoadModule(stub, argv[3], argv[4], &loaded, &error);
    if (library == nullptr) return Fail(kLoadFailed, error);
    const int status = std::strcmp(argv[1], "identify") == 0 ? Identify(library, stub, loaded)
                                                             : Enumerate(library, stub);
    std::fflush(stdout);
    // The process ends here; the library is not closed, so its destructors cannot hang us.
    std::_Exit(status);
}
