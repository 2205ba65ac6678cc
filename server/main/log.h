// The server's two log handles and the logging set-up for console use.
//
// The server handle carries service, policy and connection messages; the protocol handle the
// messages of the protocol and pattern code. Both name the server's own catalogue.
// Thread-safety: the handles are opened on the main thread before other threads start and
// are read-only afterwards; Log() may be called from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/zqlog.h"

namespace sentryd {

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

// 0 until opened.
uint32_t ServerLog();
uint32_t ProtocolLog();

// Sets the log name, sends categories 2, 1 and 0 to the system destination with verbosity 1,
// and opens the server handle if it is not open yet.
void SetupConsoleLogging(const std::string& name);

// Opens the protocol handle once per process; false when it cannot be opened.
bool OpenProtocolLog();

// A message through the server handle. errno is kept, so "%m" reads the caller's error.
template <typename... Args>
inline void Log(int category, int level, int id, Args... args) {
    int saved = errno;
    ZqLogUpdate(ServerLog(), category, level, id, args...);
    errno = saved;
}

}  // namespace sentryd
