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
#include "server/core/log.h"

namespace sentryd {

// Category and level numbers, shared with the core.
using core::kDebug;
using core::kError;
using core::kFatal;
using core::kHyperDebug;
using core::kInfo;
using core::kMisc;
using core::kSecurity;
using core::kSystem;
using core::kVerbose;
using core::kWarning;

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
inline void Log(zqlog::MessageId message, Args... args) {
    int saved = errno;
    ZqLogUpdate(ServerLog(), message.category, message.level, message.id, args...);
    errno = saved;
}

}  // namespace sentryd
