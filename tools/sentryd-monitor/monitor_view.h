// What sentryd-monitor shows: the live connections table as text and the JSON form of a
// record, over the reader's connection table (monitor_client), with no terminal or socket
// inside. Single-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "monitor_client/connection_table.h"
#include "monitor_client/mon_msg.h"

namespace monitorview {

// JSON string contents: quotes, backslashes and control characters escaped; bytes that are
// not valid UTF-8 become \u00XX (read as Latin-1), so the output is always valid JSON.
std::string JsonEscape(const std::string& bytes);

// One line of JSON (no newline) for a record.
std::string RecordToJson(const monitor::DecodedRecord& r);

// The table as text lines of at most `width` columns; wallNow (seconds since 1970) gives the
// ages.
std::string RenderTable(const ConnectionTable& table, Clock::time_point now, uint32_t wallNow,
                        int width);

}  // namespace monitorview
