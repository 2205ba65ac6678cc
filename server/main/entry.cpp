#include "server/main/entry.h"

#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/registry.h"
#include "resources/messages.h"
#include "server/main/listener.h"
#include "server/main/log.h"
#include "server/main/metrics_server.h"
#include "server/main/status.h"
#include "server/main/wiring.h"
#include "server/policy/settings/settings.h"

namespace sentryd {
namespace {

using namespace platform;

constexpr DWORD kReconfigure = 128;
// remove: how long to wait for a stop-pending service before reporting it failed to stop.
constexpr int kRemoveWaitSeconds = 120;

std::mutex gHandlerLock;
std::mutex gDisplayLock;
std::string gDisplayName;  // empty until learnt
std::string gProductName;

// Ends the process at once, like ExitProcess: no static destructors run while connection
// threads may still use what they would destroy.
[[noreturn]] void ExitProcess(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// A switch word: the argument without one leading "-" or "/".
std::string SwitchWord(const char* arg) {
    if (*arg == '-' || *arg == '/') ++arg;
    return arg;
}

bool Is(const std::string& word, const char* name) {
    return strcasecmp(word.c_str(), name) == 0;
}

bool IsInstall(const char* arg) {
    // Whatever the first character is, the rest must read "install"; "install" alone too.
    return (arg[0] != '\0' && strcasecmp(arg + 1, "install") == 0) ||
           strcasecmp(arg, "install") == 0;
}

// Opens the manager and the service, logging 1098 or 1105 on failure.
bool OpenOurService(SC_HANDLE* manager, SC_HANDLE* service) {
    *manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (*manager == nullptr) {
        Log(msg::kServiceOpenManagerFailed);
        return false;
    }
    *service = OpenService(*manager, kServiceName, SERVICE_ALL_ACCESS);
    if (*service == nullptr) {
        Log(msg::kServiceOpenFailed);
        CloseServiceHandle(*manager);
        return false;
    }
    return true;
}

void CloseBoth(SC_HANDLE manager, SC_HANDLE service) {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
}

int Install(const std::string& display) {
    SetupConsoleLogging(display);
    std::string path = ProgramPath();
    if (path.empty()) {
        Log(msg::kServiceInstallFailed, display.c_str());
        return 1;
    }
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        Log(msg::kServiceOpenManagerFailed);
        return 1;
    }
    SC_HANDLE service = CreateService(manager, kServiceName, display.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                      SERVICE_ERROR_NORMAL, {path, "-start"}, nullptr);
    int status = 0;
    if (service != nullptr) {
        Log(msg::kServiceInstalled, display.c_str());
    } else {
        Log(msg::kServiceCreateFailed);
        status = 1;
    }
    CloseBoth(manager, service);
    return status;
}

// The steps remove, config and the no-argument start share: logging under the product name,
// open the manager and the service, learn the display name and log under it, then act.
// Returns 1 when opening failed, else what the action returns.
template <typename Action>
int WithInstalledService(Action action) {
    SetupConsoleLogging(gProductName);
    SC_HANDLE manager, service;
    if (!OpenOurService(&manager, &service)) return 1;
    std::string display = DisplayName();
    SetupConsoleLogging(display);
    int result = action(service, display);
    CloseBoth(manager, service);
    return result;
}

int Remove() {
    return WithInstalledService([](SC_HANDLE service, const std::string& display) {
        SERVICE_STATUS status;
        if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            Log(msg::kServiceStopping, display.c_str());
            for (int waited = 0; waited < kRemoveWaitSeconds; ++waited) {
                sleep(1);
                if (!QueryServiceStatus(service, &status)) break;
                if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
                Log(msg::kServiceWaiting);
            }
            if (status.dwCurrentState == SERVICE_STOPPED) {
                Log(msg::kServiceStopped, display.c_str());
            } else {
                Log(msg::kServiceStopFailed, display.c_str());
            }
        }
        if (!DeleteService(service)) {
            Log(msg::kServiceDeleteFailed);
            return 1;
        }
        Log(msg::kServiceRemoved, display.c_str());
        return 0;
    });
}

int Configure() {
    return WithInstalledService([](SC_HANDLE service, const std::string& display) {
        SERVICE_STATUS status;
        if (!ControlService(service, kReconfigure, &status)) {
            Log(msg::kServiceConfigureFailed, display.c_str());
            return 1;
        }
        Log(msg::kServiceConfiguring, display.c_str());
        return 0;
    });
}

int StartInstalled(int argc, char** argv) {
    return WithInstalledService([argc, argv](SC_HANDLE service, const std::string& display) {
        if (!StartService(service, static_cast<DWORD>(argc), const_cast<const char**>(argv))) {
            Log(msg::kServiceStartFailed, display.c_str());
            return 1;
        }
        Log(msg::kServiceStarting, display.c_str());
        return 0;
    });
}

// The control and console handlers run on one thread that takes the signals; they are
// blocked everywhere else (threads inherit the mask of the main thread).
sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

void StartSignalThread(bool console) {
    sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, console] {
        for (;;) {
            int signo = 0;
            if (sigwait(&set, &signo) != 0) continue;
            if (signo == SIGHUP) {
                ControlHandler(kReconfigure);
            } else if ((signo == SIGINT || signo == SIGQUIT) && console) {
                ConsoleStop();
            } else {
                ControlHandler(SERVICE_CONTROL_STOP);
            }
        }
    }).detach();
}

void ServiceControlEntry(DWORD control) {
    ControlHandler(control);
}

void ServiceMain(DWORD /*argc*/, char** /*argv*/) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandler(kServiceName, ServiceControlEntry);
    if (handle == nullptr) return;
    SetStatusHandle(handle);
    if (ReportStatus(SERVICE_START_PENDING, 0, 3000)) ServerBody();
    ReportStatus(SERVICE_STOPPED, 0, 0);
    // Returning (rather than ending the process here) lets the dispatcher finish answering
    // the stop control that brought us here; the process then ends with status 0.
}

int RunAsService() {
    SetupConsoleLogging(gProductName);
    StartSignalThread(false);
    SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcher(table)) {
        Log(msg::kServiceDispatcherFailed);
        return 1;
    }
    return 0;
}

void RunDebug() {
    SetDebugFlag(true);
    std::string display = DisplayName();
    SetupConsoleLogging(display);
    Log(msg::kServiceDebugging, display.c_str());
    StartSignalThread(true);
    ServerBody();
}

}  // namespace

std::string ProgramPath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);  // possibly cut: try again with more room
    }
}

std::string DetermineProductName() {
    std::string path = std::string("SOFTWARE\\") + kFerrowall;
    path[path.find(' ')] = '\\';  // "SOFTWARE\Quorvane\Ferrowall"
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return kFerrowall;
    }
    return kTunnelgate;
}

std::string DisplayName() {
    std::lock_guard<std::mutex> lock(gDisplayLock);
    if (!gDisplayName.empty()) return gDisplayName;
    int saved = errno;
    std::string name;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, kServiceName, SERVICE_ALL_ACCESS) : nullptr;
    QUERY_SERVICE_CONFIG config;
    if (service != nullptr && QueryServiceConfig(service, &config)) {
        name = config.displayName;
        gDisplayName = name;
    }
    CloseBoth(manager, service);
    errno = saved;
    return name.empty() ? std::string(kTunnelgate) : name;
}

void ControlHandler(DWORD control) {
    std::lock_guard<std::mutex> lock(gHandlerLock);
    // The new state is reported before the request is acted on: acting may end the server,
    // whose final stopped report must come last.
    switch (control) {
        case SERVICE_CONTROL_STOP:
            ReportStatus(SERVICE_STOP_PENDING, 0, 0);
            RequestStop();
            break;
        case SERVICE_CONTROL_PAUSE:
            ReportStatus(SERVICE_PAUSED, 0, 0);
            RequestPause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            ReportStatus(SERVICE_RUNNING, 0, 0);
            RequestContinue();
            break;
        case kReconfigure:
            ReloadPolicy(false);
            ReopenLogFiles();  // after the read, which may have named other `logging` files
            RequestListenerRestart();
            break;
        default: {
            DWORD state = RecordedState();
            ReportStatus(state, 0, state == SERVICE_START_PENDING ? 3000 : 0);
            break;
        }
    }
}

void ConsoleStop() {
    std::lock_guard<std::mutex> lock(gHandlerLock);
    std::string display = DisplayName();
    Log(msg::kServiceStopping, display.c_str());
    RequestStop();
}

void ServerBody() {
    time_t started = time(nullptr);
    if (!ReportStatus(SERVICE_START_PENDING, 0, 3000)) return;
    if (!OpenProtocolLog()) {
        std::fputs("Could not locate message catalogs for libwarden!\n", stderr);
        ExitProcess(255);
    }
    if (InitProtocolLayer() != 0) return;
    tm local{};
    localtime_r(&started, &local);
    char text[1024];
    if (strftime(text, sizeof text, "%c", &local) == 0) text[0] = '\0';
    Log(msg::kServiceSocksStarting, text);
    ReloadPolicy(true);
    if (OpenAccounting() != 0) {
        Log(msg::kAccountingFilesUnavailable);
        ExitProcess(255);
    }
    auto settings = policy::CurrentSettings();
    int socksPort = ntohs(settings->port) == 65535 ? 1080 : ntohs(settings->port);
    StartMetricsServer(settings->metricsAddress, socksPort);
    AcceptLoop();
    StopMetricsServer();
}

int ProgramEntry(int argc, char** argv) {
    // A write to a peer that has gone must fail with EPIPE, not end the server.
    platform::IgnoreSigpipe();
    gProductName = DetermineProductName();
    policy::PublishSettings(policy::ReadSettings());

    // The switches run from a terminal or a script: their messages go to standard error,
    // where the person or script that ran them sees them, rather than to the system log.
    bool asService = argc == 2 && Is(SwitchWord(argv[1]), "start");
    if (!asService) zqlog::SetDebugMode(true);

    if (argc >= 2 && IsInstall(argv[1])) {
        bool variant = argc >= 3 && (argv[2][0] == 'v' || argv[2][0] == 'V');
        return Install(variant ? kTunnelgate : kFerrowall);
    }
    if (argc == 1) return StartInstalled(argc, argv);
    if (argc != 2) return 0;
    std::string word = SwitchWord(argv[1]);
    if (Is(word, "remove")) return Remove();
    if (Is(word, "config")) return Configure();
    if (Is(word, "start")) ExitProcess(RunAsService());
    if (Is(word, "debug")) {
        RunDebug();
        ExitProcess(0);
    }
    return 0;
}

}  // namespace sentryd
