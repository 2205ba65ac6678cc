/*
 * Provides what the service layer needs in common: error reporting, name checks, the socket and
 * registry paths, the mapping between a status and its wire form, and the client half of one
 * control exchange. Exchange connects to a service's socket, sends one control code and gathers
 * the fixed-size reply under a deadline; StatusFromReply then turns that reply into a status.
 * Failures go through Fail, which records a code for the calling thread and sets errno, and
 * ServiceLastError reads the code back. The path builders do not check names, so a name has to
 * pass ValidServiceName before it reaches them.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/service/service_internal.h"

namespace platform {
namespace {

// Kept per thread, like errno, so a failure on one thread cannot replace the code another thread
// is about to read.
thread_local DWORD gLastError = SVC_ERROR_SUCCESS;

// Codes without a case, SVC_ERROR_IO among them, give EIO; a caller that knows the real system
// error passes it to Fail instead.
int SystemErrorOf(DWORD code) {
    switch (code) {
        case SVC_ERROR_ACCESS_DENIED:
            return EACCES;
        case SVC_ERROR_INVALID_HANDLE:
            return EBADF;
        case SVC_ERROR_INVALID_PARAMETER:
        case SVC_ERROR_INVALID_SERVICE_CONTROL:
            return EINVAL;
        case SVC_ERROR_SERVICE_REQUEST_TIMEOUT:
            return ETIMEDOUT;
        case SVC_ERROR_SERVICE_ALREADY_RUNNING:
            return EALREADY;
        case SVC_ERROR_SERVICE_DISABLED:
            return EPERM;
        case SVC_ERROR_SERVICE_DOES_NOT_EXIST:
            return ENOENT;
        case SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return EBUSY;
        case SVC_ERROR_SERVICE_NOT_ACTIVE:
            return ESRCH;
        case SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return ENOTCONN;
        case SVC_ERROR_PROCESS_ABORTED:
            return ECHILD;
        case SVC_ERROR_SERVICE_EXISTS:
            return EEXIST;
        default:
            return EIO;
    }
}

}  // namespace

namespace service_detail {

// Returns false so that callers can write return Fail(...); functions that return a handle call it
// and then return null. A sysError of 0 selects the table's value, so
// Fail(SVC_ERROR_SERVICE_NOT_ACTIVE) leaves ESRCH in errno. Do cleanup such as close() before this
// call, since it could change errno afterwards.
bool Fail(DWORD code, int sysError) {
    gLastError = code;
    errno = sysError != 0 ? sysError : SystemErrorOf(code);
    return false;
}

void ClearError() {
    gLastError = SVC_ERROR_SUCCESS;
}

// A name becomes a file name, a registry key component and a unit name, so slashes, backslashes
// and spaces are refused, and a leading dot rules out "." and "..". "my-svc.2" passes; ".svc" and
// "a/b" do not. The ranges are spelled out so that the locale has no influence.
bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string ControlSocketPath(const std::string& name) {
    return ServiceRunDir() + "/" + name + ".ctl";
}

// The index order is the wire order and must stay the mirror image of StatusToReply; StartService
// also reads status[1] directly as the state.
SERVICE_STATUS StatusFromReply(const Reply& r) {
    SERVICE_STATUS s;
    s.dwServiceType = r.status[0];
    s.dwCurrentState = r.status[1];
    s.dwControlsAccepted = r.status[2];
    s.dwWin32ExitCode = r.status[3];
    s.dwServiceSpecificExitCode = r.status[4];
    s.dwCheckPoint = r.status[5];
    s.dwWaitHint = r.status[6];
    return s;
}

void StatusToReply(const SERVICE_STATUS& s, Reply* r) {
    r->status[0] = s.dwServiceType;
    r->status[1] = s.dwCurrentState;
    r->status[2] = s.dwControlsAccepted;
    r->status[3] = s.dwWin32ExitCode;
    r->status[4] = s.dwServiceSpecificExitCode;
    r->status[5] = s.dwCheckPoint;
    r->status[6] = s.dwWaitHint;
}

// Success means only that a whole reply arrived: the caller must still look at reply->result.
// After a failure *reply may be partly filled. The time limit covers waiting for the reply, not
// the connect or the send.
bool Exchange(const std::string& name, DWORD control, Reply* reply, int timeoutMs) {
    std::string path = ControlSocketPath(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too. With the default directory the longest name gives 13 + 64
    // + 4 = 81 characters, well inside Linux's 108 bytes, so only a long SENTRYD_RUNDIR gets here.
    if (path.size() >= sizeof address.sun_path) {
        return Fail(SVC_ERROR_INVALID_PARAMETER, ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SVC_ERROR_IO, errno);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close(), which may overwrite errno. Only a permission error is reported as
        // such; a missing socket file or one nobody listens on means the service is not running.
        int e = errno;
        close(fd);
        if (e == EACCES || e == EPERM) return Fail(SVC_ERROR_ACCESS_DENIED, e);
        return Fail(SVC_ERROR_SERVICE_NOT_ACTIVE);
    }
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the calling program.
    if (send(fd, &control, sizeof control, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof control)) {
        close(fd);
        return Fail(SVC_ERROR_SERVICE_NOT_ACTIVE);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* bytes = reinterpret_cast<char*>(reply);
    size_t got = 0;
    // A stream socket may deliver the reply in pieces, so reading goes on at offset got until the
    // structure is full. The remaining time is worked out anew each round, so interruptions and
    // short reads do not extend the total wait.
    while (got < sizeof *reply) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            close(fd);
            return Fail(SVC_ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;  // the deadline check above ends the wait
        ssize_t r = recv(fd, bytes + got, sizeof *reply - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Refused by the credential check, or the service went away mid-exchange.
            close(fd);
            return Fail(SVC_ERROR_SERVICE_NOT_ACTIVE);
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    return true;
}

}  // namespace service_detail

DWORD ServiceLastError() {
    return gLastError;
}

std::string ServiceErrorText(DWORD code) {
    switch (code) {
        case SVC_ERROR_SUCCESS:
            return "The operation completed successfully";
        case SVC_ERROR_ACCESS_DENIED:
            return "Access is denied";
        case SVC_ERROR_INVALID_HANDLE:
            return "The handle is invalid";
        case SVC_ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect";
        case SVC_ERROR_INVALID_SERVICE_CONTROL:
            return "The requested control is not valid for this service";
        case SVC_ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in time";
        case SVC_ERROR_SERVICE_ALREADY_RUNNING:
            return "An instance of the service is already running";
        case SVC_ERROR_SERVICE_DISABLED:
            return "The service cannot be started because it is disabled";
        case SVC_ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service";
        case SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept control messages at this time";
        case SVC_ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started";
        case SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return "The service process could not connect to the service controller";
        case SVC_ERROR_PROCESS_ABORTED:
            return "The service process ended before it was running";
        case SVC_ERROR_SERVICE_EXISTS:
            return "The specified service already exists";
        default:
            return "Input/output error in the service database or control socket";
    }
}

const char* ServiceStateWord(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "stopped";
        case SERVICE_START_PENDING:
            return "start-pending";
        case SERVICE_STOP_PENDING:
            return "stop-pending";
        case SERVICE_RUNNING:
            return "running";
        case SERVICE_CONTINUE_PENDING:
            return "continue-pending";
        case SERVICE_PAUSE_PENDING:
            return "pause-pending";
        case SERVICE_PAUSED:
            return "paused";
        default:
            return "unknown";
    }
}

// A variable that is set but empty counts as unset. It is read on each call, and StartService
// passes it on to the service so that both ends build the same socket path.
std::string ServiceRunDir() {
    const char* env = std::getenv("SENTRYD_RUNDIR");
    return (env != nullptr && *env != '\0') ? std::string(env) : std::string("/run/sentryd");
}

std::string ServiceKeyPath(const std::string& name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

}  // namespace platform
