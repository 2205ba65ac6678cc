// Fuzz entry for the values file parser: any bytes parse without harm, and what they parse
// to is written back in a form that parses to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto values = platform::ParseRegValues(text);
    int bad = 0;
    auto again = platform::ParseRegValues(platform::FormatRegValues(values), &bad);
    if (bad != 0 || again.size() != values.size()) std::abort();
    for (size_t i = 0; i < values.size(); ++i) {
        if (again[i].name != values[i].name || again[i].type != values[i].type ||
            again[i].data != values[i].data) {
            std::abort();
        }
    }
    return 0;
}
