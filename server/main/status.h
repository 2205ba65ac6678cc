// The service status the process reports to the service manager, kept for its whole life.
//
// Thread-safety: every function is thread-safe (the control handler, the accept loop and
// service main all report).
#pragma once

#include "platform/service/service.h"

namespace sentryd {

using platform::DWORD;

// Debug mode: every report is skipped and counts as successful.
void SetDebugFlag(bool on);
bool DebugFlag();

// The handle service main registered; reports go through it.
void SetStatusHandle(platform::SERVICE_STATUS_HANDLE handle);

// Records the state and reports it: controls accepted 0 while start pending, else stop,
// pause and continue; checkpoint 0 for running, stopped and paused, else the next value of
// a counter starting at 1. A failed report logs 1094 and returns false.
bool ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint);

// The state last recorded.
DWORD RecordedState();

}  // namespace sentryd
