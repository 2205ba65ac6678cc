// The `logging` policy line: per category, a verbosity, destinations and a file.
//
//   logging <category> <level> <destinations> [<file name, may contain spaces>]
//
// category: security | system | misc; level: fatal | error | warning | info | verbose |
// debug | hyperdebug | ludicrous; destinations: words separated by "," from system (bit 1),
// file (bit 2), zlog (bit 4) and none (clears the bits gathered so far). Words compare
// ignoring case. A line of fewer than three words does nothing.
//
// A line is handled while the policy is read, but takes effect only when the policy it belongs
// to is published: the handler records it in a LoggingConfig that the reader publishes with
// the rest of the policy, and ApplyLoggingConfig hands it to zqlog. A read that fails half-way
// therefore never leaves logging half-changed. ReloadPolicy holds the read's own messages
// meanwhile (zqlog::HoldThreadMessages) and sends them once its logging is in force.
//
// Thread-safety: HandleLoggingLine is thread-compatible (the config belongs to the read);
// ApplyLoggingConfig is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/policy/messages.h"

namespace policy {

struct CategoryLogging {
    int level = 1;
    unsigned destinations = 1;
    std::optional<std::string> file;  // none: ZqLogSetFile(category, null)
    bool operator==(const CategoryLogging&) const = default;
};

// What the `logging` lines of one policy read asked for, by category number (0 security,
// 1 system, 2 misc). A category without a line stays as it was.
struct LoggingConfig {
    std::optional<CategoryLogging> category[3];
};

// Handles one line: text is what follows the keyword. A valid line sets its category in
// *config (a later line for the same category replaces an earlier one). Otherwise the first
// problem is reported to `log` (3055, 3054, 3056 or 3057, with `line`) and nothing changes.
void HandleLoggingLine(std::string_view text, int line, LoggingConfig* config, MessageSink& log);

// For each category that has settings: ZqLogSetFile, ZqLogSetVerbosity, ZqLogSetDestination,
// in this order.
void ApplyLoggingConfig(const LoggingConfig& config);

}  // namespace policy
