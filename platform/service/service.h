// The service manager layer: the calls the programs make to install, start, control and run
// a service, over the registry store and one Unix control socket per running service.
//
// Service database: key SYSTEM\CurrentControlSet\Services\<name> of the registry store, with
// "DisplayName" (REG_SZ), "ImagePath" (REG_MULTI_SZ: program path and arguments, never a shell
// line), "WorkingDirectory" (REG_SZ), "Start" (2 automatic, 3 manual, 4 disabled), "Type"
// (0x10), "ErrorControl" (1) and "ObjectName" ("LocalSystem").
//
// A running service owns the stream socket <rundir>/<name>.ctl (mode 0600; rundir is
// $SENTRYD_RUNDIR or /run/sentryd). Only root and the user the service runs as may use it:
// every connection's peer credentials are checked. Exchange on the socket, all fields 32-bit
// in host order:
//   request: control code (0 = report the stored status without calling the handler)
//   reply:   result (0 or an error code below), then the seven SERVICE_STATUS fields, then
//            the service's process id; a peer that is neither root nor the service's user
//            gets result SVC_ERROR_ACCESS_DENIED and zeros
// A service whose socket does not answer is stopped.
//
// Failures return false (or a null handle); ServiceLastError() then gives the error code
// below and errno is set to the matching system error, so that "%m" in a log message reads
// sensibly.
//
// Thread-safety: every function is thread-safe. A handle may be used from one thread at a
// time. The control handler runs on the dispatcher thread, one control at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using DWORD = uint32_t;

enum : DWORD { SERVICE_WIN32_OWN_PROCESS = 0x10 };
enum : DWORD { SERVICE_NO_CHANGE = 0xFFFFFFFF };

enum : DWORD {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

enum : DWORD {
    SERVICE_CONTROL_QUERY = 0,  // this layer's own: the stored status, no handler call
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    // 128..255: user-defined controls, always passed to the handler
};

enum : DWORD { SERVICE_ACCEPT_STOP = 1, SERVICE_ACCEPT_PAUSE_CONTINUE = 2 };
enum : DWORD { SERVICE_AUTO_START = 2, SERVICE_DEMAND_START = 3, SERVICE_DISABLED = 4 };
enum : DWORD { SERVICE_ERROR_NORMAL = 1 };

// Access masks are accepted for the shape of the calls; the access check is the peer
// credential check on the control socket and the registry store's file modes.
enum : DWORD { SC_MANAGER_ALL_ACCESS = 0xF003F, SERVICE_ALL_ACCESS = 0xF01FF };

// Error codes (the system error that errno is set to is in parentheses).
enum : DWORD {
    SVC_ERROR_SUCCESS = 0,
    SVC_ERROR_ACCESS_DENIED = 5,                         // (EACCES)
    SVC_ERROR_INVALID_HANDLE = 6,                        // (EBADF)
    SVC_ERROR_INVALID_PARAMETER = 87,                    // (EINVAL)
    SVC_ERROR_INVALID_SERVICE_CONTROL = 1052,            // (EINVAL) code unknown or not accepted
    SVC_ERROR_SERVICE_REQUEST_TIMEOUT = 1053,            // (ETIMEDOUT)
    SVC_ERROR_SERVICE_ALREADY_RUNNING = 1056,            // (EALREADY)
    SVC_ERROR_SERVICE_DISABLED = 1058,                   // (EPERM)
    SVC_ERROR_SERVICE_DOES_NOT_EXIST = 1060,             // (ENOENT)
    SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,         // (EBUSY) start or stop pending, stopped
    SVC_ERROR_SERVICE_NOT_ACTIVE = 1062,                 // (ESRCH)
    SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,  // (ENOTCONN) no dispatcher
    SVC_ERROR_PROCESS_ABORTED = 1067,                    // (ECHILD) ended before it ran
    SVC_ERROR_SERVICE_EXISTS = 1073,                     // (EEXIST)
    SVC_ERROR_IO = 1117,                                 // (the system error of the failed call)
};

struct SERVICE_STATUS {
    DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD dwCurrentState = SERVICE_STOPPED;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

struct SERVICE_STATUS_PROCESS {
    SERVICE_STATUS status;
    DWORD dwProcessId = 0;  // 0 when stopped
};

struct QUERY_SERVICE_CONFIG {
    DWORD dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD dwStartType = SERVICE_DEMAND_START;
    DWORD dwErrorControl = SERVICE_ERROR_NORMAL;
    std::vector<std::string> imagePath;  // program and arguments
    std::string workingDirectory;
    std::string displayName;
    std::string serviceStartName;  // "LocalSystem"
};

struct ENUM_SERVICE_STATUS {
    std::string serviceName;
    std::string displayName;
    SERVICE_STATUS status;
};

struct ScHandleImpl;
using SC_HANDLE = ScHandleImpl*;

// --- The controlling side ------------------------------------------------------------------

// machine and database must be null (the local, active database).
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
// Fails with SVC_ERROR_SERVICE_DOES_NOT_EXIST when the database has no such service.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access);
// Creates the database entry; "WorkingDirectory" is the caller's working directory. account
// null means "LocalSystem". Fails with SVC_ERROR_SERVICE_EXISTS when the name is taken.
// With automatic start and the default store in use on a systemd machine, also installs and
// enables a systemd unit that runs the image path.
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* displayName, DWORD access,
                        DWORD serviceType, DWORD startType, DWORD errorControl,
                        const std::vector<std::string>& imagePath, const char* account);
bool CloseServiceHandle(SC_HANDLE handle);
// Removes the database entry (and the systemd unit, where one was installed). A running
// service keeps running.
bool DeleteService(SC_HANDLE service);

// Starts the image path detached (new session, standard streams on /dev/null, in the working
// directory, with PATH, locale, TZ and the caller's SENTRYD_REGISTRY and SENTRYD_RUNDIR as its
// environment) and returns once the service reports a state other than start pending
// (true), or its process ended first (false, SVC_ERROR_PROCESS_ABORTED), or after 30 s
// (false, SVC_ERROR_SERVICE_REQUEST_TIMEOUT). argc/argv are accepted for the shape of the
// call; the service is started with its image path's arguments.
bool StartService(SC_HANDLE service, DWORD argc, const char** argv);
// Sends a control and fills *status with the status the service answered. A service that
// does not answer fails with SVC_ERROR_SERVICE_NOT_ACTIVE.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// The stored status; a service that does not answer is stopped (and succeeds).
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
bool QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status);
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config);
// Changes the fields that are not SERVICE_NO_CHANGE (or null): start type, display name.
bool ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* displayName);
// Every service of the database, with its current status, in database order.
bool EnumServicesStatus(SC_HANDLE manager, std::vector<ENUM_SERVICE_STATUS>* services);

// --- The service side ----------------------------------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRY {
    const char* lpServiceName;
    LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

struct ServiceStatusImpl;
using SERVICE_STATUS_HANDLE = ServiceStatusImpl*;

// Serves the first entry of a table ended by {null, null}: creates the control socket
// (replacing a stale one; fails with SVC_ERROR_SERVICE_ALREADY_RUNNING when another process
// answers on it), runs the service main on a new thread, and makes the calling thread the
// dispatcher until the service reports stopped or its main returns. Returns true then.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Valid only for the service being dispatched; null otherwise.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler);
// Stores the status the control socket reports. A stopped report removes the socket and
// ends the dispatcher.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// --- Helpers ---------------------------------------------------------------------------------

DWORD ServiceLastError();
std::string ServiceErrorText(DWORD code);
// "stopped", "start-pending", "stop-pending", "running", "continue-pending",
// "pause-pending", "paused"; "unknown" otherwise.
const char* ServiceStateWord(DWORD state);
// The runtime directory: $SENTRYD_RUNDIR or /run/sentryd.
std::string ServiceRunDir();
// The database key of a service, relative to HKEY_LOCAL_MACHINE.
std::string ServiceKeyPath(const std::string& name);
// The systemd unit the layer writes for an installed service, made from its database entry
// (empty when there is no such entry or it has no image path). The service runs as the
// entry's "ObjectName" ("LocalSystem" is root) with the hardening and capabilities that
// docs/operations.md lists; `systemctl reload` runs the image's `config` switch (control 128).
std::string ServiceUnitText(const std::string& name);

}  // namespace platform
