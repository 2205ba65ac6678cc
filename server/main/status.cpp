/*
 * Keeps one process-wide status record under a lock; each report updates it first and then passes
 * it to the service manager, so the recorded state stays readable even when the report is skipped
 * or fails.
 */
#include "server/main/status.h"

#include <atomic>
#include <mutex>

#include "resources/messages.h"
#include "server/main/log.h"

namespace sentryd {
namespace {

std::atomic<bool> gDebug{false};
std::mutex gLock;
platform::SERVICE_STATUS gStatus = [] {
    platform::SERVICE_STATUS s;
    s.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = platform::SERVICE_START_PENDING;
    return s;
}();
platform::SERVICE_STATUS_HANDLE gHandle = nullptr;
DWORD gCheckPoint = 1;

}  // namespace

void SetDebugFlag(bool on) {
    gDebug.store(on);
}
bool DebugFlag() {
    return gDebug.load();
}

void SetStatusHandle(platform::SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> lock(gLock);
    gHandle = handle;
}

bool ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    using namespace platform;
    // Held through the service manager call, so concurrent reports arrive in the order they were
    // recorded. Log also runs under it and must not call back into a function that takes gLock.
    std::lock_guard<std::mutex> lock(gLock);
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwControlsAccepted =
        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    gStatus.dwWin32ExitCode = exitCode;
    gStatus.dwServiceSpecificExitCode = 0;
    bool settled = state == SERVICE_RUNNING || state == SERVICE_STOPPED || state == SERVICE_PAUSED;
    // The counter is not reset by a settled state: pending, pending, running, pending gives 1, 2,
    // 0, 3.
    gStatus.dwCheckPoint = settled ? 0 : gCheckPoint++;
    gStatus.dwWaitHint = waitHint;
    if (gDebug.load()) return true;
    if (!SetServiceStatus(gHandle, &gStatus)) {
        Log(msg::kServiceSetStatus);
        return false;
    }
    return true;
}

DWORD RecordedState() {
    std::lock_guard<std::mutex> lock(gLock);
    return gStatus.dwCurrentState;
}

}  // namespace sentryd
