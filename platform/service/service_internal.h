// Pieces shared by the controlling side and the service side of the service layer.
#pragma once

#include <string>

#include "platform/service/service.h"

namespace platform::service_detail {

// Wire form of a control reply (see service.h), 36 bytes.
struct Reply {
    DWORD result;
    DWORD status[7];
    DWORD pid;
};
static_assert(sizeof(Reply) == 36);

// Records a failure: ServiceLastError() gives `code`, errno becomes `sysError` (or the
// error's usual system error when sysError is 0). Always returns false.
bool Fail(DWORD code, int sysError = 0);
void ClearError();

bool ValidServiceName(const std::string& name);
// <rundir>/<name>.ctl
std::string ControlSocketPath(const std::string& name);

SERVICE_STATUS StatusFromReply(const Reply& reply);
void StatusToReply(const SERVICE_STATUS& status, Reply* reply);

// Sends `control` to the named service and reads its reply within timeoutMs. Returns false
// with the error recorded when nobody answered (SVC_ERROR_SERVICE_NOT_ACTIVE), access was
// refused, the reply was late or short; true when a reply came, whatever its result field.
bool Exchange(const std::string& name, DWORD control, Reply* reply, int timeoutMs);

}  // namespace platform::service_detail
