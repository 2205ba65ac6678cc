// The rest of a `module` line: SplitModuleLine takes the name and file, ParseModuleParameters
// the key=value items a module's init looks up. Keys are stored in lower case and found again
// by the lookup handed to modules; the parameters written back as key="value" (or 'value')
// read back to the same table.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "server/policy/modules/module_loader.h"

namespace {

bool HasUpper(const std::string& s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

}  // namespace

int FuzzModuleParameters(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    policy::ModuleLine line;
    if (policy::SplitModuleLine(text, &line)) {
        if (line.name.empty() || line.name.find_first_of(" \t") != std::string::npos) abort();
        text = line.parameters;
    }
    policy::ModuleParameterTable table = policy::ParseModuleParameters(text);

    std::string composed;
    std::set<std::string> written;
    int distinct = 0;
    bool composable = true;
    table.ForEach([&](const std::string& key, const std::string&) {
        if (HasUpper(key)) abort();
        const std::string* newest = table.Find(key);
        if (newest == nullptr) abort();
        // The lookup modules call takes a C string: a key with a NUL cannot be asked for.
        if (key.find('\0') == std::string::npos) {
            const char* found = policy::LookupModuleParameter(key.c_str(), &table);
            if (found == nullptr || *newest != found) {
                if (newest->find('\0') == std::string::npos) abort();
            }
        }
        if (!written.insert(key).second) return;  // an older value of a key already written
        char quote = newest->find('"') == std::string::npos    ? '"'
                     : newest->find('\'') == std::string::npos ? '\''
                                                               : 0;
        if (quote == 0 || key.empty() || key.find_first_of(" \t\r\n\v\f\"'") != std::string::npos)
            composable = false;
        composed += " " + key + "=" + quote + *newest + quote;
        ++distinct;
    });
    if (!composable) return 0;
    policy::ModuleParameterTable again = policy::ParseModuleParameters(composed);
    if (again.size() != distinct) abort();
    table.ForEach([&](const std::string& key, const std::string&) {
        const std::string* a = again.Find(key);
        if (a == nullptr || *a != *table.Find(key)) abort();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzModuleParameters(data, size);
}
