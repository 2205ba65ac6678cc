// Shared helpers for tests that touch the registry store or start the real programs.
//
// Every test that starts a server makes a TempEnvironment first: it points SENTRYD_REGISTRY
// and SENTRYD_RUNDIR at fresh temporary directories for the test's lifetime, so that nothing
// the test does reaches the machine's own store, sockets or services. A ServerProcess then
// writes the server's registry values into that store, starts `sentryd debug` with its
// output captured to a file, and always stops and reaps it.
//
// Waits are bounded (milliseconds given per call); nothing here blocks forever.
// Thread-compatible: use each object from one thread.
#pragma once

#include <arpa/inet.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/types/net_address.h"

namespace testsupport {

// Absolute path of a program built by this tree, for example ProgramPath("sentryd").
std::string ProgramPath(const std::string& name);

// Fresh SENTRYD_REGISTRY and SENTRYD_RUNDIR directories under one temporary root, set in the
// environment until destruction, when the previous values come back and the tree is removed.
class TempEnvironment {
  public:
    TempEnvironment();
    ~TempEnvironment();
    TempEnvironment(const TempEnvironment&) = delete;
    TempEnvironment& operator=(const TempEnvironment&) = delete;

    const std::string& Root() const { return root_; }
    const std::string& Registry() const { return registry_; }
    const std::string& RunDir() const { return runDir_; }
    // Writes `text` to Root()/name (whole) and returns the path.
    std::string WriteFile(const std::string& name, const std::string& text) const;

  private:
    std::string root_, registry_, runDir_;
    bool hadRegistry_ = false, hadRunDir_ = false;
    std::string oldRegistry_, oldRunDir_;
};

// A TCP port free on 127.0.0.1 and the wildcard address, claimed for this test process
// alone until it exits (no other test process is handed the same port).
int FreeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortAccepts(int port);

// Asks `done` every stepMs until it holds or timeoutMs have passed, then once more. True
// when it held.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 15000, int stepMs = 20);

// Runs a program to completion (killed after timeoutMs) with standard output and error
// captured. status is the exit code, or 128 + the signal number when it was killed.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 30000);

// Services are started detached: their parent ends at once and they would be adopted by
// init. After this call the test process adopts them instead, so that it can reap them.
void AdoptDetachedProcesses();

// Waits for a child (or adopted) process to end and reaps it; SIGKILL after timeoutMs.
// Returns its status as RunResult gives it (0 when it was not ours to reap).
int ReapProcess(pid_t pid, int timeoutMs = 15000);

// At destruction, stops the named service if it still runs (stop control, bounded wait,
// then SIGKILL) and reaps its process. Call AdoptDetachedProcesses before starting it.
class ServiceGuard {
  public:
    explicit ServiceGuard(std::string name) : name_(std::move(name)) {}
    ~ServiceGuard();
    ServiceGuard(const ServiceGuard&) = delete;
    ServiceGuard& operator=(const ServiceGuard&) = delete;
    // The running service's process id, 0 when it is stopped.
    pid_t Pid() const;

  private:
    std::string name_;
};

// A program run in the background for the life of the object (a peer such as a load
// balancer), its output appended to outPath. The destructor sends SIGTERM and reaps it
// (SIGKILL after a bound).
class BackgroundProgram {
  public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::string& outPath);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    // The process id, or -1 when it could not be started.
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Text of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// One `sentryd` process started by the test.
class ServerProcess {
  public:
    // port: the "Port" value to write; 0 picks a free loopback port.
    explicit ServerProcess(const TempEnvironment& env, int port = 0);
    // Stops (SIGTERM, then SIGKILL after a bound) and reaps the process if it runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Registry values under Software\Quorvane\Socks5\Server, written by Start.
    void SetDword(const std::string& name, uint32_t value);
    void SetString(const std::string& name, const std::string& value);
    void SetMultiString(const std::string& name, const std::vector<std::string>& values);
    // The directory the server starts in (relative paths of its policy resolve there); the
    // test's own when not set.
    void SetWorkingDirectory(const std::string& directory);
    // Policy file text, written to Root()/sentryd.conf (the "Configuration File" value).
    void SetPolicy(const std::string& text);
    // Runs the server in a private mount namespace with `path` bound over /etc/hosts (through
    // unshare; needs root), so that test names resolve as the file says for it alone.
    void SetHostsFile(const std::string& path);
    // True when SetHostsFile can work here (root, unshare and a mount namespace).
    static bool CanUseHostsFile();

    // Writes "Port", "Configuration File" and the values given, then starts
    // `sentryd <args...>`. With waitForPort, returns true only once the port accepts.
    bool Start(const std::vector<std::string>& args = {"debug"}, bool waitForPort = true,
               int timeoutMs = 15000);
    bool WaitForPort(int timeoutMs = 15000) const;
    // Waits until the captured output contains `text` (false on timeout or early exit).
    bool WaitForLog(const std::string& text, int timeoutMs = 15000) const;
    std::string Log() const;

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    bool Signal(int signo) const;
    // Waits for the process to end; returns its status as RunResult does, or -1 on timeout.
    int WaitExit(int timeoutMs = 15000);
    // SIGTERM, a bounded wait, then SIGKILL; reaps. Returns the status (see WaitExit).
    int Stop(int timeoutMs = 10000);

  private:
    bool Exited() const;

    const TempEnvironment& env_;
    int port_;
    pid_t pid_ = -1;
    mutable int status_ = -1;
    std::string logPath_;
    std::string policyPath_;
    std::vector<std::pair<std::string, uint32_t>> dwords_;
    std::vector<std::pair<std::string, std::string>> strings_;
    std::vector<std::pair<std::string, std::vector<std::string>>> multiStrings_;
    std::string directory_;
    std::string hostsFile_;
};

// The address value of a dotted IPv4 or an IPv6 text and a port; unset for other text.
inline core::NetAddress IpEndpoint(const char* text, int port) {
    core::NetAddress a{};
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1) {
        uint32_t v4;
        std::memcpy(&v4, bytes, sizeof v4);
        a.SetInet(v4, htons(uint16_t(port)));
    } else if (inet_pton(AF_INET6, text, bytes) == 1) {
        a.SetInet6(bytes, htons(uint16_t(port)));
    }
    return a;
}

}  // namespace testsupport
