// Logging for the core: numbered messages through zqlog, with the verbosity tested before
// any argument is formatted, and errno kept across the call so that a caller's "%m" and its
// own error result stay intact.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/zqlog.h"

namespace core {

inline constexpr int kSecurity = 0;
inline constexpr int kSystem = 1;
inline constexpr int kMisc = 2;

inline constexpr int kFatal = 0;
inline constexpr int kError = 1;
inline constexpr int kWarning = 2;
inline constexpr int kInfo = 3;
inline constexpr int kVerbose = 4;
inline constexpr int kDebug = 5;
inline constexpr int kHyperDebug = 6;

// The handle the core logs through (the server's own catalogue); 0 until set at start-up.
uint32_t LogHandle();
void SetLogHandle(uint32_t handle);

// Logs a catalogue message (msg::kName from resources/messages.h) with the category and
// level it carries. Every argument is a printf argument of the message's text; client-chosen
// text only ever travels as a %s argument.
template <typename... Args>
inline void Log(zqlog::MessageId message, Args... args) {
    if (!zqlog::Enabled(message.category, message.level)) return;
    int saved = errno;
    ZqLogUpdate(LogHandle(), message.category, message.level, message.id, args...);
    errno = saved;
}

}  // namespace core
