// The service side: the dispatcher that owns the control socket, the handler registration
// and the stored status.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/service/service_internal.h"

namespace platform {

// Carries no data: a status handle is just the address of the one instance inside gDispatcher, and
// SetServiceStatus compares that address.
struct ServiceStatusImpl {};

namespace {

using namespace service_detail;

// How long a connected client may take to send its control code: a client that sends
// nothing must not hold the dispatcher.
constexpr int kRequestTimeoutMs = 2000;

// State of the single service this process can run. The lock guards it because the dispatcher
// loop, the service main thread and callers of SetServiceStatus all reach it.
struct Dispatcher {
    std::mutex lock;
    // Claimed at the start of StartServiceCtrlDispatcher and given up on each failure path and at
    // the end. While it is false, handler registration and status reports are refused.
    bool active = false;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    SERVICE_STATUS status;
    std::string path;
    // Device and inode of the socket file as bound, compared before the file is unlinked.
    dev_t dev = 0;
    ino_t ino = 0;
    bool socketRemoved = false;
    bool finished = false;  // stopped reported or service main returned
    // Self-pipe: the loop polls wake[0], and Wake writes to wake[1].
    int wake[2] = {-1, -1};
    ServiceStatusImpl handle;
};

Dispatcher gDispatcher;

// Makes the dispatcher's poll return so that it looks at finished. Callers hold the lock, and the
// pipe is closed under that same lock.
void Wake() {
    char byte = 1;
    // The pipe does not block. If it is full the byte is lost, but the unread bytes already there
    // wake the loop just as well.
    ssize_t ignored = write(gDispatcher.wake[1], &byte, 1);
    (void)ignored;
}

// Removes the socket file if it is still the one this process bound. Caller holds the lock.
void RemoveSocketLocked() {
    // Runs on a stopped report and again when the loop ends; the flag makes the second call do
    // nothing.
    if (gDispatcher.socketRemoved) return;
    gDispatcher.socketRemoved = true;
    struct stat st {};
    // Another process may have bound a new socket at the same path by now. Its inode differs, so
    // its file stays.
    if (lstat(gDispatcher.path.c_str(), &st) == 0 && st.st_dev == gDispatcher.dev &&
        st.st_ino == gDispatcher.ino) {
        unlink(gDispatcher.path.c_str());
    }
}

bool MakeRunDir(const std::string& dir) {
    // mkdir -p: every missing component, 0755 (the socket itself is 0600).
    for (size_t i = 1; i <= dir.size(); ++i) {
        // Starting at 1 skips the empty part before a leading slash: "/run/x" creates "/run", then
        // "/run/x". A component that exists gives EEXIST and the walk goes on.
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Binds the control socket, replacing a stale file that nobody answers on.
int BindControlSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must leave room for the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) {
        Fail(SVC_ERROR_INVALID_PARAMETER, ENAMETOOLONG);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The first pass may find a stale file and remove it; the second binds again. A second
    // EADDRINUSE is reported as an error, so the loop cannot go on for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Fail(SVC_ERROR_IO, errno);
            return -1;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The mode is narrowed before listen, so no client can connect while the file still
            // has the permissions bind gave it.
            if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
                // Saved first, because unlink and close may overwrite errno.
                int e = errno;
                unlink(path.c_str());
                close(fd);
                Fail(SVC_ERROR_IO, e);
                return -1;
            }
            return fd;
        }
        int e = errno;
        if (e != EADDRINUSE || attempt > 0) {
            close(fd);
            Fail(SVC_ERROR_IO, e);
            return -1;
        }
        // Someone's file: a live service answers a connect, a stale socket refuses it.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            close(fd);
            Fail(SVC_ERROR_SERVICE_ALREADY_RUNNING);
            return -1;
        }
        close(fd);
        struct stat st {};
        // Only a socket is deleted. A regular file or a link at this path stays, and the second
        // bind then fails with EADDRINUSE.
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    }
    Fail(SVC_ERROR_IO, EADDRINUSE);
    return -1;
}

// Uses the credentials the kernel recorded for the connection, not anything the client sends. Root
// and the service's own effective user pass; a failed lookup counts as a refusal.
bool PeerAllowed(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

// Collects one whole DWORD in host byte order. A stream may deliver it in pieces, so got keeps the
// offset between reads. A timeout, an error or a client that closes early gives false.
bool ReadRequest(int fd, DWORD* control) {
    auto* bytes = reinterpret_cast<char*>(control);
    size_t got = 0;
    while (got < sizeof *control) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, kRequestTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ssize_t r = recv(fd, bytes + got, sizeof *control - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Decides whether a control reaches the handler; returns 0 or the refusal's error code.
DWORD Admit(DWORD control, const SERVICE_STATUS& status, bool haveHandler) {
    // A query is answered from the stored status alone, so it needs neither a handler nor a
    // particular state.
    if (control == SERVICE_CONTROL_QUERY) return 0;
    if (control == SERVICE_CONTROL_INTERROGATE) {
        return haveHandler ? DWORD{0} : DWORD{SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL};
    }
    // Unknown codes are refused before the state is looked at, so they get the same error in every
    // state. Codes 128 to 255 have no accept bit: 200 passes once a handler exists and the service
    // is neither starting, stopping nor stopped.
    bool known = (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_CONTINUE) ||
                 (control >= 128 && control <= 255);
    if (!known) return SVC_ERROR_INVALID_SERVICE_CONTROL;
    DWORD state = status.dwCurrentState;
    if (!haveHandler || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
        state == SERVICE_STOPPED) {
        return SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (control == SERVICE_CONTROL_STOP && !(status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        return SVC_ERROR_INVALID_SERVICE_CONTROL;
    }
    if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
        !(status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) {
        return SVC_ERROR_INVALID_SERVICE_CONTROL;
    }
    return 0;
}

// Runs on the dispatcher thread, so clients are served one at a time and a slow handler delays the
// next one. The caller closes fd.
void ServeClient(int fd) {
    DWORD control = 0;
    Reply reply{};
    if (!ReadRequest(fd, &control)) return;
    if (!PeerAllowed(fd)) {
        // A refusal, with no status: another user learns nothing about the service.
        reply.result = SVC_ERROR_ACCESS_DENIED;
        ssize_t ignored = send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
        (void)ignored;
        return;
    }
    LPHANDLER_FUNCTION handler;
    SERVICE_STATUS status;
    {
        // Handler and status are copied together so that the decision rests on one consistent
        // state.
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        handler = gDispatcher.handler;
        status = gDispatcher.status;
    }
    reply.result = Admit(control, status, handler != nullptr);
    // Called without the lock: a handler normally reports through SetServiceStatus, which takes
    // the same non-recursive mutex and would deadlock.
    if (reply.result == 0 && control != SERVICE_CONTROL_QUERY) handler(control);
    {
        // Read again after the handler, so the reply shows a state the handler has just reported,
        // not the one used for admission.
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        StatusToReply(gDispatcher.status, &reply);
    }
    reply.pid = static_cast<DWORD>(getpid());
    ssize_t ignored = send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
    (void)ignored;
}

}  // namespace

// Runs the first table entry and blocks until that service has finished. Only one run can be
// active in a process; a further call fails at once.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr ||
        table[0].lpServiceProc == nullptr || !ValidServiceName(table[0].lpServiceName)) {
        return Fail(SVC_ERROR_INVALID_PARAMETER);
    }
    std::string name = table[0].lpServiceName;
    {
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        if (gDispatcher.active) return Fail(SVC_ERROR_SERVICE_ALREADY_RUNNING);
        // Claimed before the slow setup, so two concurrent callers cannot both go on to bind the
        // socket.
        gDispatcher.active = true;
    }
    auto deactivate = [] {
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        gDispatcher.active = false;
    };
    if (!MakeRunDir(ServiceRunDir())) {
        int e = errno;
        deactivate();
        return Fail(SVC_ERROR_IO, e);
    }
    std::string path = ControlSocketPath(name);
    int listenFd = BindControlSocket(path);
    if (listenFd < 0) {
        // Both error values are read before deactivate runs and then recorded again.
        DWORD code = ServiceLastError();
        int e = errno;
        deactivate();
        return Fail(code, e);
    }
    // The file's identity, so that only this process's socket file is ever removed.
    struct stat st {};
    lstat(path.c_str(), &st);
    int wake[2];
    // The read end must not block, because the loop drains it until read fails on an empty pipe.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        unlink(path.c_str());
        close(listenFd);
        deactivate();
        return Fail(SVC_ERROR_IO, e);
    }
    {
        // Filled in before the service main thread starts, since that thread may register its
        // handler immediately and needs the name, the pipe and a fresh status.
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        gDispatcher.name = name;
        gDispatcher.handler = nullptr;
        gDispatcher.status = SERVICE_STATUS{};
        gDispatcher.status.dwCurrentState = SERVICE_START_PENDING;
        gDispatcher.path = path;
        gDispatcher.dev = st.st_dev;
        gDispatcher.ino = st.st_ino;
        gDispatcher.socketRemoved = false;
        gDispatcher.finished = false;
        gDispatcher.wake[0] = wake[0];
        gDispatcher.wake[1] = wake[1];
    }

    LPSERVICE_MAIN_FUNCTION serviceMain = table[0].lpServiceProc;
    // The thread owns its copy of the name and lends it to the service main as a writable argv[0],
    // valid until that function returns.
    std::thread mainThread([serviceMain, name] {
        std::string arg0 = name;
        char* argv[] = {arg0.data(), nullptr};
        serviceMain(1, argv);
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        gDispatcher.finished = true;
        Wake();
    });

    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the listening socket, so once finished is set no further client is
        // accepted, even if one is waiting.
        if (fds[1].revents != 0) {
            char buffer[16];
            while (read(wake[0], buffer, sizeof buffer) > 0) {
            }
            std::lock_guard<std::mutex> guard(gDispatcher.lock);
            if (gDispatcher.finished) break;
        }
        if (fds[0].revents & POLLIN) {
            int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ServeClient(client);
                close(client);
            }
        }
    }

    {
        std::lock_guard<std::mutex> guard(gDispatcher.lock);
        // Covers a service main that returned without reporting SERVICE_STOPPED.
        RemoveSocketLocked();
    }
    close(listenFd);
    // A stopped report ends the loop while the service main may still be running. The lock must be
    // free here, because that thread takes it as its last step.
    mainThread.join();
    // Closing the pipe and clearing active under one lock means a late SetServiceStatus is refused
    // before it could write to a closed descriptor.
    std::lock_guard<std::mutex> guard(gDispatcher.lock);
    close(gDispatcher.wake[0]);
    close(gDispatcher.wake[1]);
    gDispatcher.wake[0] = gDispatcher.wake[1] = -1;
    gDispatcher.handler = nullptr;
    gDispatcher.active = false;
    ClearError();
    return true;
}

// Works only while the dispatcher is active and for the exact name it was started with. A later
// call replaces the handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> guard(gDispatcher.lock);
    if (!gDispatcher.active || name == nullptr || gDispatcher.name != name || handler == nullptr) {
        Fail(SVC_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    gDispatcher.handler = handler;
    return &gDispatcher.handle;
}

// Stores the whole status for later replies. SERVICE_STOPPED also removes the socket and ends the
// dispatcher loop; a client being served at that moment still gets its reply.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle != &gDispatcher.handle || status == nullptr) {
        return Fail(SVC_ERROR_INVALID_HANDLE);
    }
    std::lock_guard<std::mutex> guard(gDispatcher.lock);
    if (!gDispatcher.active) return Fail(SVC_ERROR_INVALID_HANDLE);
    gDispatcher.status = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) {
        // From now on a query finds no socket, which reads as stopped.
        RemoveSocketLocked();
        gDispatcher.finished = true;
        Wake();
    }
    return true;
}

}  // namespace platform
