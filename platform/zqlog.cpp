/*
 * Turns numbered messages into text through registered catalogues and sends them to syslog or
 * stderr, a file per category, a local datagram socket and a test sink. ZqLogUpdate passes each
 * message to Update, which filters it by category and level, formats it, and either keeps it in
 * the calling thread's hold list or hands it to Emit. Filter settings and catalogue slots are
 * atomics, so a message that is filtered out takes no lock. Emit writes under outputMutex, which
 * also guards the program name and the open descriptors; the sink has its own mutex.
 */
#include "platform/zqlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/net.h"

namespace zqlog {
namespace {

constexpr int kCategories = 3;
constexpr int kLevels = 8;
constexpr int kMaxHandles = 256;  // slot 0 is handle 0
// Size of the format buffer with its NUL: longer messages are cut to 4095 bytes.
constexpr size_t kTextMax = 4096;

const char* const kCategoryWords[kCategories] = {"security", "system", "misc"};
const char* const kLevelWords[kLevels] = {"fatal",   "error", "warning",    "info",
                                          "verbose", "debug", "hyperdebug", "ludicrous"};

// Read on every message without a lock; written by the Set calls.
std::atomic<unsigned> destinations[kCategories] = {1, 1, 1};
// Highest level let through, where lower numbers are more severe. The default 1 passes fatal and
// error.
std::atomic<int> verbosity[kCategories] = {1, 1, 1};
std::atomic<bool> debugMode{false};
std::atomic<bool> sinkActive{false};
// Slots hold the caller's pointer, not a copy, so a catalogue must outlive every message that may
// still look it up.
std::atomic<const Catalogue*> handles[kMaxHandles] = {};

std::mutex openMutex;  // handle slots

// Everything below is guarded by outputMutex: one message is written to every destination
// before the next one starts.
std::mutex outputMutex;
// Static storage matters: openlog keeps the pointer it is given instead of copying the name.
char ident[64] = "";
bool syslogOpen = false;
// A path with fd -1 means the file is to be opened by the next message; an empty path means there
// is no file.
struct FileDestination {
    std::string path;
    int fd = -1;
};
FileDestination files[kCategories];
int zlogSocket = -1;

std::mutex sinkMutex;
std::function<void(const Record&)> sink;

// The messages a thread holds (HoldThreadMessages).
struct HeldMessage {
    uint32_t handle;
    int category;
    int level;
    int id;
    // Already formatted, because the caller's arguments are gone by the time of the release.
    std::string text;
    time_t when;
};
struct ThreadHold {
    bool holding = false;
    std::vector<HeldMessage> messages;
};
// Each thread has its own list, so holding needs no lock and does not affect other threads.
thread_local ThreadHold threadHold;

bool ValidCategory(int category) {
    return category >= 0 && category < kCategories;
}
bool ValidLevel(int level) {
    return level >= 0 && level < kLevels;
}

// May return a pointer into ident, so it is called with outputMutex held.
const char* ProgramName() {
    return ident[0] ? ident : program_invocation_short_name;
}

// Binary search: entries must be sorted by ascending id. Returns null for an unknown id or an
// empty catalogue.
const char* FindText(const Catalogue* catalogue, int id) {
    if (catalogue == nullptr || catalogue->entries == nullptr) return nullptr;
    const Catalogue::Entry* begin = catalogue->entries;
    const Catalogue::Entry* end = begin + catalogue->count;
    const Catalogue::Entry* it = std::lower_bound(
        begin, end, id, [](const Catalogue::Entry& e, int wanted) { return e.id < wanted; });
    return (it != end && it->id == id) ? it->text : nullptr;
}

// Replaces "%m" by the error text ('%' in it doubled); "%%" stays as it is.
std::string ExpandErrno(const char* format, int savedErrno) {
    std::string out;
    std::string errorText;
    for (const char* p = format; *p; ++p) {
        // The pair is consumed together, so "%%m" stays as it is and later prints as "%m" instead
        // of being taken for an error text.
        if (p[0] == '%' && p[1] == '%') {
            out.append("%%");
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            // Looked up at the first "%m" and reused for later ones in the same format.
            if (errorText.empty()) {
                char buf[256];
                // This is the GNU form, which returns the text and may leave buf unused.
                const char* text = strerror_r(savedErrno, buf, sizeof buf);
                for (const char* q = text; *q; ++q) {
                    // The result becomes a printf format, where a single '%' from the error text
                    // would be read as a conversion.
                    if (*q == '%') errorText.push_back('%');
                    errorText.push_back(*q);
                }
            }
            out.append(errorText);
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

// Keeps a message on one line: "a\tb\n" becomes "a?b". Bytes from 0x80 up pass, so UTF-8 text
// survives.
void Sanitise(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    for (char& c : *text) {
        // With a signed char, bytes from 0x80 up would be negative and count as control
        // characters.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
}

// Levels 4 to 7 all map to LOG_DEBUG, since syslog has nothing lower.
int SyslogPriority(int level) {
    switch (level) {
        case 0:
            return LOG_CRIT;
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        case 3:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

// O_APPEND places each write at the current end of the file, even when other processes write to it
// too.
int OpenLogFile(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

std::string RunDirectory() {
    const char* env = std::getenv("SENTRYD_RUNDIR");
    return (env != nullptr && *env != '\0') ? std::string(env) : std::string("/run/sentryd");
}

// One datagram, never blocking: with nobody listening, or a listener that does not keep up,
// the message is dropped.
void SendZlog(const std::string& line) {
    std::string path = RunDirectory() + "/zlog.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Created on first use and kept. It is never connected; the address goes with each datagram,
    // so a listener that restarts is reached again.
    if (zlogSocket < 0) {
        zlogSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (zlogSocket < 0) return;
    }
    sendto(zlogSocket, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Category and level index the tables unchecked, so callers must have validated them. The time is
// passed in so that a held message keeps the moment it was logged.
void Emit(uint32_t handle, int category, int level, int id, const std::string& text, time_t when) {
    unsigned bits = destinations[category].load(std::memory_order_relaxed);
    if (bits != 0) {
        struct tm tm;
        localtime_r(&when, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        char tag[64];
        std::snprintf(tag, sizeof tag, "%s.%s %d: ", kCategoryWords[category], kLevelWords[level],
                      id);

        // Taken before the header is built, because ProgramName reads ident. The stamp and tag
        // need no shared state and are ready by then.
        std::lock_guard<std::mutex> lock(outputMutex);
        char head[160];
        std::snprintf(head, sizeof head, "%s %s[%d] ", stamp, ProgramName(),
                      static_cast<int>(getpid()));
        // Gives for example "<stamp> prog[123] system.error 7: text" and a newline.
        std::string line = std::string(head) + tag + text + "\n";
        // Bit 1 is syslog, or stderr in debug mode; bit 2 is the category's file; bit 4 is the
        // datagram socket. They can be combined.
        if (bits & 1) {
            if (debugMode.load(std::memory_order_relaxed)) {
                platform::WriteAll(STDERR_FILENO, line);
            } else {
                // Tag and text go in as arguments, so a '%' in a message is not interpreted. The
                // stamp is left out because syslog adds its own.
                syslog(LOG_DAEMON | SyslogPriority(level), "%s%s", tag, text.c_str());
            }
        }
        if (bits & 2) {
            FileDestination& file = files[category];
            // Reopens after ReopenFiles, or tries again after an earlier open failed.
            if (file.fd < 0 && !file.path.empty()) file.fd = OpenLogFile(file.path);
            if (file.fd >= 0) platform::WriteAll(file.fd, line);
        }
        // The newline is dropped, as the datagram itself marks the end of the message.
        if (bits & 4) SendZlog(line.substr(0, line.size() - 1));
    }
    if (sinkActive.load(std::memory_order_relaxed)) {
        // The sink is called through a copy with no mutex held, so it may itself log or replace
        // the sink without deadlock.
        std::function<void(const Record&)> copy;
        {
            std::lock_guard<std::mutex> lock(sinkMutex);
            copy = sink;
        }
        if (copy) copy(Record{handle, category, level, id, text});
    }
}

}  // namespace

// An id with no text, say 7, gives "message 7", so the message still leaves a trace.
std::string FormatMessage(const Catalogue* catalogue, int id, int savedErrno, va_list args) {
    const char* format = FindText(catalogue, id);
    char buf[kTextMax];
    if (format == nullptr) {
        std::snprintf(buf, sizeof buf, "message %d", id);
    } else {
        std::string expanded = ExpandErrno(format, savedErrno);
        va_list copy;
        // Formatting consumes a va_list; the copy leaves the caller's list untouched.
        va_copy(copy, args);
        int n = std::vsnprintf(buf, sizeof buf, expanded.c_str(), copy);
        va_end(copy);
        if (n < 0) std::snprintf(buf, sizeof buf, "message %d", id);
    }
    std::string text(buf);
    Sanitise(&text);
    return text;
}

// With verbosity 3, info passes and verbose, level 4, does not. A test sink alone is enough to
// enable a category that has no destination.
bool Enabled(int category, int level) {
    if (!ValidCategory(category) || !ValidLevel(level)) return false;
    if (threadHold.holding) return true;  // judged at the release
    if (level > verbosity[category].load(std::memory_order_relaxed)) return false;
    return destinations[category].load(std::memory_order_relaxed) != 0 ||
           sinkActive.load(std::memory_order_relaxed);
}

int Update(uint32_t handle, int category, int level, int id, va_list args) {
    // Read first: "%m" must show the caller's error, and the calls below may change errno.
    int savedErrno = errno;
    if (!Enabled(category, level)) {
        errno = savedErrno;
        // A valid message that is filtered out counts as success; only a bad category or level
        // gives -1.
        return ValidCategory(category) && ValidLevel(level) ? 0 : -1;
    }
    // The acquire load pairs with the release store in ZqLogOpen, so the catalogue's contents are
    // visible along with its pointer. An out-of-range handle acts like one with no catalogue.
    const Catalogue* catalogue =
        handle < kMaxHandles ? handles[handle].load(std::memory_order_acquire) : nullptr;
    std::string text = FormatMessage(catalogue, id, savedErrno, args);
    if (threadHold.holding) {
        threadHold.messages.push_back(
            {handle, category, level, id, std::move(text), time(nullptr)});
    } else {
        Emit(handle, category, level, id, text, time(nullptr));
    }
    errno = savedErrno;  // logging never changes what the caller sees in errno
    return 0;
}

// Holds do not nest: however many calls were made, one release ends them.
void HoldThreadMessages() {
    threadHold.holding = true;
}

void ReleaseThreadMessages() {
    // Cleared first, so a message logged by the sink during the release goes straight out instead
    // of into the list.
    threadHold.holding = false;
    std::vector<HeldMessage> held = std::move(threadHold.messages);
    threadHold.messages.clear();
    for (const HeldMessage& m : held) {
        // Uses the verbosity of now, not of when the message was logged. A debug message held at
        // verbosity 1 is written if the level was raised to 5 before the release.
        if (m.level > verbosity[m.category].load(std::memory_order_relaxed)) continue;
        Emit(m.handle, m.category, m.level, m.id, m.text, m.when);
    }
}

void SetDebugMode(bool on) {
    debugMode.store(on);
}

// An empty function switches the sink off. An Emit that has already taken its copy may still call
// the old one after this returns.
void SetTestSink(std::function<void(const Record&)> newSink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = std::move(newSink);
    sinkActive.store(static_cast<bool>(sink));
}

void SetDefaultCatalogue(const Catalogue* catalogue) {
    handles[0].store(catalogue);
}

// Only closes; the next message opens each path anew. After a log file has been renamed, this
// moves writing to a new file under the old name.
void ReopenFiles() {
    std::lock_guard<std::mutex> lock(outputMutex);
    for (auto& file : files) {
        if (file.fd >= 0) close(file.fd);
        file.fd = -1;
    }
}

const char* CategoryWord(int category) {
    return ValidCategory(category) ? kCategoryWords[category] : "?";
}

const char* LevelWord(int level) {
    return ValidLevel(level) ? kLevelWords[level] : "?";
}

}  // namespace zqlog

int ZqLogSetName(const char* name) {
    if (name == nullptr) return -1;
    std::lock_guard<std::mutex> lock(zqlog::outputMutex);
    // Must come before ident is rewritten, because syslog still refers to that buffer.
    if (zqlog::syslogOpen) closelog();
    std::snprintf(zqlog::ident, sizeof zqlog::ident, "%s", name);
    openlog(zqlog::ident, LOG_PID, LOG_DAEMON);
    zqlog::syslogOpen = true;
    return 0;
}

// Bits above the lowest three are ignored, so 9 acts as 1. Zero leaves only the test sink.
int ZqLogSetDestination(int category, unsigned bits) {
    if (!zqlog::ValidCategory(category)) return -1;
    zqlog::destinations[category].store(bits & 7u);
    return 0;
}

int ZqLogSetVerbosity(int category, int level) {
    if (!zqlog::ValidCategory(category) || !zqlog::ValidLevel(level)) return -1;
    zqlog::verbosity[category].store(level);
    return 0;
}

// A null or empty path turns the file off and returns 0. The path is stored even when opening
// fails, and messages reach the file only while destination bit 2 is set.
int ZqLogSetFile(int category, const char* path) {
    if (!zqlog::ValidCategory(category)) return -1;
    std::lock_guard<std::mutex> lock(zqlog::outputMutex);
    zqlog::FileDestination& file = zqlog::files[category];
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    file.path = path ? path : "";
    if (file.path.empty()) return 0;
    // Opened now to report a bad path at once; a failed open is retried per message.
    file.fd = zqlog::OpenLogFile(file.path);
    return file.fd >= 0 ? 0 : -1;
}

// Returns the lowest free slot from 1 to 255. The 0 returned for a null module or a full table
// still works in ZqLogUpdate, where it selects the default catalogue.
uint32_t ZqLogOpen(const zqlog::Catalogue* module) {
    if (module == nullptr) return 0;
    // The search and the store must be one step, or two callers could take the same slot.
    std::lock_guard<std::mutex> lock(zqlog::openMutex);
    for (uint32_t i = 1; i < zqlog::kMaxHandles; ++i) {
        if (zqlog::handles[i].load() == nullptr) {
            zqlog::handles[i].store(module, std::memory_order_release);
            return i;
        }
    }
    return 0;
}

int ZqLogUpdate(uint32_t handle, int category, int level, int id, ...) {
    va_list args;
    va_start(args, id);
    int rc = zqlog::Update(handle, category, level, id, args);
    va_end(args);
    return rc;
}

// Handle 0 is refused because SetDefaultCatalogue manages that slot. A closed number can be given
// out again, so a caller must not go on using it.
int ZqLogClose(uint32_t handle) {
    if (handle == 0 || handle >= zqlog::kMaxHandles) return -1;
    std::lock_guard<std::mutex> lock(zqlog::openMutex);
    if (zqlog::handles[handle].load() == nullptr) return -1;
    zqlog::handles[handle].store(nullptr);
    return 0;
}
