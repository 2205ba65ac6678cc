// zqlog: the server's logging library.
//
// The server never passes message texts: it passes a numbered id, and the library looks the
// text up in the catalogue of the program or module that opened the handle, then formats it
// printf-style with the arguments ("%m" is strerror(errno) of the calling thread and takes no
// argument).
//
// Categories: 0 security, 1 system, 2 misc. Levels: 0 fatal, 1 error, 2 warning, 3 info,
// 4 verbose, 5 debug, 6 hyperdebug, 7 ludicrous. A message is emitted when its level is at or
// below its category's verbosity. Destinations (bits): 1 system (syslog, or standard error in
// debug mode), 2 the category's file, 4 the zlog datagram socket <rundir>/zlog.sock.
//
// Line form (file, standard error and zlog alike):
//   YYYY-MM-DD HH:MM:SS <name>[<pid>] <category>.<level> <id>: <text>
//
// Thread-safety: every function is thread-safe; ZqLogUpdate is called from many connection
// threads at once and the library serialises its own output.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

namespace zqlog {

// One program's or module's message texts, generated from a catalogue file in resources/.
struct Catalogue {
    struct Entry {
        int id;
        const char* text;
    };
    const Entry* entries;  // sorted by id
    int count;
};

// A message of a catalogue with the category and level the catalogue gives it: the msg::
// constants generated from a catalogue file are of this type, so that a call site names the
// message and the table decides how it is logged.
struct MessageId {
    int id;
    int category;
    int level;

    // The same message logged with another category and level, for the few call sites that
    // have always logged it differently from the table.
    constexpr MessageId As(int otherCategory, int otherLevel) const {
        return {id, otherCategory, otherLevel};
    }
};

}  // namespace zqlog

// The seven functions the server calls. Results follow the design: 0 (or a non-zero handle)
// on success; ZqLogOpen returns 0 on failure.
int ZqLogSetName(const char* name);
int ZqLogSetDestination(int category, unsigned bits);
int ZqLogSetVerbosity(int category, int level);
int ZqLogSetFile(int category, const char* path);  // path may be null: no file
uint32_t ZqLogOpen(const zqlog::Catalogue* module);
int ZqLogUpdate(uint32_t handle, int category, int level, int id, ...);
int ZqLogClose(uint32_t handle);

namespace zqlog {

// ZqLogUpdate of a catalogue message with the category and level it carries.
template <typename... Args>
inline int Log(uint32_t handle, MessageId message, Args... args) {
    return ZqLogUpdate(handle, message.category, message.level, message.id, args...);
}

// va_list form of ZqLogUpdate, for wrappers and the module services table.
int Update(uint32_t handle, int category, int level, int id, va_list args);

// True when a message of this category and level would go anywhere; callers test it before
// formatting costly arguments on hot paths.
bool Enabled(int category, int level);

// Debug mode: destination 1 writes to standard error instead of syslog.
void SetDebugMode(bool on);

// Tests: every emitted message (after the verbosity check) is also handed to the sink with
// its formatted text. Pass an empty function to remove it.
struct Record {
    uint32_t handle;
    int category;
    int level;
    int id;
    std::string text;
};
void SetTestSink(std::function<void(const Record&)> sink);

// Texts for handle 0, which callers without a handle of their own pass (the traffic-monitor
// client). Without one, such messages read "message <id>".
void SetDefaultCatalogue(const Catalogue* catalogue);

// Closes every category's file so that the next message opens it again (after rotation).
void ReopenFiles();

// From HoldThreadMessages until ReleaseThreadMessages, every message the calling thread logs
// is formatted at once (arguments, "%m") and kept, whatever the verbosity, instead of being
// sent; Enabled is true for that thread meanwhile. ReleaseThreadMessages then emits them in
// the order they were logged and with the time they were logged, judged by the verbosity and
// destinations in force at the release. A policy read holds its messages this way, so that
// they land where its own `logging` lines send them. Holds do not nest; other threads log as
// usual meanwhile.
void HoldThreadMessages();
void ReleaseThreadMessages();

// The words of the policy file's `logging` line: "security", "system", "misc" and "fatal"
// ... "ludicrous"; "?" out of range.
const char* CategoryWord(int category);
const char* LevelWord(int level);

// The text of one message as ZqLogUpdate would emit it, without the line prefix: looked up,
// formatted ("%m" is strerror(savedErrno)), trailing line breaks removed and every other
// control character replaced by '?', so that no argument can start a forged log line.
std::string FormatMessage(const Catalogue* catalogue, int id, int savedErrno, va_list args);

}  // namespace zqlog
