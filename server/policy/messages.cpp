/*
 * Sends policy messages to zqlog and, on a separate path, renders them as text. A message reported
 * to the sink reaches LogMessage, which picks one of two process-wide atomic handles by the
 * message id and lets Forward turn the argument list into a variadic call. SetLogHandles should
 * therefore run before the first report. FormatMessage uses neither handle: it looks the format up
 * in a catalogue and interprets the conversions itself.
 */
#include "server/policy/messages.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/zqlog.h"

namespace policy {

namespace {

std::atomic<uint32_t> g_serverHandle{0};
std::atomic<uint32_t> g_protocolHandle{0};

// Calls ZqLogUpdate with the message's arguments (at most three), each as int or text.
template <typename... A>
void Forward(uint32_t handle, const Message& m, size_t i, A... a) {
    // The compile-time test ends the template recursion, which would otherwise instantiate ever
    // longer packs. The pack grows by one per step together with i, so a fourth argument is never
    // passed on.
    if constexpr (sizeof...(A) >= 3) {
        ZqLogUpdate(handle, m.category, m.level, m.id, a...);
    } else {
        if (i >= m.args.size()) {
            ZqLogUpdate(handle, m.category, m.level, m.id, a...);
            return;
        }
        const MessageArg& arg = m.args[i];
        if (arg.isText) {
            // The pointer refers into m.args, so the message has to outlive the call.
            Forward(handle, m, i + 1, a..., arg.text.c_str());
        } else {
            Forward(handle, m, i + 1, a..., static_cast<int>(arg.number));
        }
    }
}

// Binary search, so the entries must be in ascending id order. An empty catalogue gives hi = -1
// and skips the loop.
const char* FindText(const zqlog::Catalogue* catalogue, int id) {
    if (catalogue == nullptr) return nullptr;
    int lo = 0, hi = catalogue->count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int at = catalogue->entries[mid].id;
        if (at == id) return catalogue->entries[mid].text;
        if (at < id) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return nullptr;
}

}  // namespace

// Category, level and error take no part, and only the active half of each argument is compared.
bool Message::operator==(const Message& o) const {
    if (line != o.line || id != o.id || args.size() != o.args.size()) return false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].isText != o.args[i].isText) return false;
        if (args[i].isText ? args[i].text != o.args[i].text : args[i].number != o.args[i].number)
            return false;
    }
    return true;
}

void SetLogHandles(uint32_t serverHandle, uint32_t protocolHandle) {
    g_serverHandle = serverHandle;
    g_protocolHandle = protocolHandle;
}

uint32_t ServerLogHandle() {
    return g_serverHandle.load();
}
uint32_t ProtocolLogHandle() {
    return g_protocolHandle.load();
}

void LogMessage(const Message& m) {
    uint32_t handle = m.id >= 3000 ? g_protocolHandle.load() : g_serverHandle.load();
    // Set just before forwarding so that "%m" sees the recorded error; 0 leaves the current errno
    // alone.
    if (m.error != 0) errno = m.error;
    Forward(handle, m, 0);
}

void ZqLogSink::Report(const Message& message) {
    LogMessage(message);
}

ZqLogSink& ServerLog() {
    static ZqLogSink sink;
    return sink;
}

std::string FormatMessage(const Message& m, const zqlog::Catalogue* catalogue) {
    const char* format = FindText(catalogue, m.id);
    std::string out;
    if (format == nullptr) {
        out = "message " + std::to_string(m.id);
        for (const MessageArg& a : m.args)
            out += " " + (a.isText ? a.text : std::to_string(a.number));
        return out;
    }
    size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // A conversion: flags, width and length letters, then the conversion character.
        std::string conversion = "%";
        // strchr also finds the terminating zero of its set, so the loop needs its own end test.
        ++p;
        while (*p != '\0' && std::strchr("-+ #0123456789.lhz", *p) != nullptr) conversion += *p++;
        // Leaves before the loop's ++p could step past the end of the format.
        if (*p == '\0') break;
        char conv = *p;
        if (conv == '%') {
            out += '%';
            continue;
        }
        // Consumes no argument, so the following conversions keep their places.
        if (conv == 'm') {
            out += std::strerror(m.error != 0 ? m.error : errno);
            continue;
        }
        const MessageArg* arg = next < m.args.size() ? &m.args[next++] : nullptr;
        char buffer[64];
        if (conv == 's') {
            out += arg == nullptr ? "(null)"
                   : arg->isText  ? arg->text
                                  : std::to_string(arg->number);
        } else if (arg == nullptr || arg->isText) {
            out += arg == nullptr ? "?" : arg->text;
        } else if (conv == 'c') {
            out += static_cast<char>(arg->number);
        } else {
            // Integers: drop length letters and format as long long of the right signedness.
            std::string plain;
            // "%5ld" with 7 is collected as "%5l", reduced to "%5" and completed to "%5lld",
            // giving 7 padded to five columns.
            for (char c : conversion)
                if (c != 'l' && c != 'h' && c != 'z') plain += c;
            if (conv == 'd' || conv == 'i') {
                std::snprintf(buffer, sizeof buffer, (plain + "lld").c_str(), arg->number);
            } else {
                // Hex and octal are cut to 32 bits, so -1 under "%x" prints ffffffff and not
                // sixteen digits.
                unsigned long long u = conv == 'u' ? static_cast<unsigned long long>(arg->number)
                                                   : static_cast<uint32_t>(arg->number);
                std::snprintf(buffer, sizeof buffer, (plain + "ll" + conv).c_str(), u);
            }
            out += buffer;
        }
    }
    return out;
}

}  // namespace policy
