// sentryd-svc: the command line of the service manager layer.
//
//   sentryd-svc list
//   sentryd-svc query NAME                     prints "<state number> <state word>"
//   sentryd-svc start NAME
//   sentryd-svc stop|pause|continue NAME       waits for the service to stop, for stop
//   sentryd-svc control NAME CODE
//   sentryd-svc config NAME start auto|manual|disabled
//
// Exits 0 when the call succeeded, 1 with the error's text on standard error when it failed
// (or the usage, for a malformed command line).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/service/service.h"

using namespace platform;

namespace {

// Turns one command line into one or two calls on the service manager and reports the result as
// text and an exit code. main opens the manager first, handles list on its own, then checks the
// command and its argument count before opening the named service. Stop, pause, continue and
// control are reduced to a single control code and share one path; query, start and config each
// have their own. Handles close themselves on return, the service before the manager, because
// locals are destroyed in reverse order.
struct HandleCloser {
    void operator()(ScHandleImpl* handle) const { CloseServiceHandle(handle); }
};
using Handle = std::unique_ptr<ScHandleImpl, HandleCloser>;

int Usage() {
    std::fprintf(stderr,
                 "usage: sentryd-svc list\n"
                 "       sentryd-svc query|start|stop|pause|continue NAME\n"
                 "       sentryd-svc control NAME CODE\n"
                 "       sentryd-svc config NAME start auto|manual|disabled\n");
    return 1;
}

// Reads the last error, so call it before another service call can replace it. In "return
// Failed(...)" the text is printed before the handles' destructors run.
int Failed(const char* what) {
    std::fprintf(stderr, "sentryd-svc: %s: %s\n", what,
                 ServiceErrorText(ServiceLastError()).c_str());
    return 1;
}

void PrintState(const SERVICE_STATUS& status) {
    std::printf("%u %s\n", status.dwCurrentState, ServiceStateWord(status.dwCurrentState));
}

// Waits (bounded) until the service no longer reports stop pending.
SERVICE_STATUS WaitWhileStopping(SC_HANDLE service, SERVICE_STATUS status) {
    // Only the stopped state, the bound or a failed query ends the loop. 600 rounds of 100 ms give
    // about 60 seconds plus query time; after that the last status is returned as it is, and the
    // caller prints it and exits 0.
    for (int i = 0; i < 600 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!QueryServiceStatus(service, &status)) break;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string command = argv[1];
    Handle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager == nullptr) return Failed("OpenSCManager");

    if (command == "list" && argc == 2) {
        std::vector<ENUM_SERVICE_STATUS> services;
        if (!EnumServicesStatus(manager.get(), &services)) return Failed("list");
        for (const ENUM_SERVICE_STATUS& s : services) {
            std::printf("%s %u %s %s\n", s.serviceName.c_str(), s.status.dwCurrentState,
                        ServiceStateWord(s.status.dwCurrentState), s.displayName.c_str());
        }
        return 0;
    }
    if (argc < 3) return Usage();
    const char* name = argv[2];

    DWORD control = 0;
    // A separate flag, since "control NAME 0" makes 0 a code that can be sent.
    bool isControl = false;
    if (command == "stop" && argc == 3) {
        control = SERVICE_CONTROL_STOP, isControl = true;
    } else if (command == "pause" && argc == 3) {
        control = SERVICE_CONTROL_PAUSE, isControl = true;
    } else if (command == "continue" && argc == 3) {
        control = SERVICE_CONTROL_CONTINUE, isControl = true;
    } else if (command == "control" && argc == 4) {
        char* end = nullptr;
        // Base 0 accepts decimal, hex and octal: "0x80" gives 128 and "010" gives 8.
        unsigned long code = std::strtoul(argv[3], &end, 0);
        // Rejects empty text, trailing characters as in "12x", and values the cast to DWORD would
        // cut where unsigned long is 64 bits wide.
        if (end == argv[3] || *end != '\0' || code > 0xFFFFFFFFul) return Usage();
        control = static_cast<DWORD>(code), isControl = true;
    } else if (!(command == "query" && argc == 3) && !(command == "start" && argc == 3) &&
               !(command == "config" && argc == 5)) {
        return Usage();
    }

    Handle handle(OpenService(manager.get(), name, SERVICE_ALL_ACCESS));
    if (handle == nullptr) return Failed(name);
    SC_HANDLE service = handle.get();

    SERVICE_STATUS status;
    if (isControl) {
        if (!ControlService(service, control, &status)) return Failed(command.c_str());
        // Tests the code, not the word, so "control" with the stop code waits too.
        if (control == SERVICE_CONTROL_STOP) status = WaitWhileStopping(service, status);
        PrintState(status);
    } else if (command == "query") {
        if (!QueryServiceStatus(service, &status)) return Failed("query");
        PrintState(status);
    } else if (command == "start") {
        if (!StartService(service, 0, nullptr)) return Failed("start");
        // The start has already succeeded, so a failed query only leaves out the state line; the
        // exit code stays 0.
        if (QueryServiceStatus(service, &status)) PrintState(status);
    } else {
        // Only config with five arguments gets here.
        std::string field = argv[3], value = argv[4];
        // 0 marks an unknown word.
        DWORD start = 0;
        if (value == "auto") start = SERVICE_AUTO_START;
        if (value == "manual") start = SERVICE_DEMAND_START;
        if (value == "disabled") start = SERVICE_DISABLED;
        if (field != "start" || start == 0) return Usage();
        if (!ChangeServiceConfig(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr)) {
            return Failed("config");
        }
    }
    return 0;
}
