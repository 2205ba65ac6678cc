// socksload entry: option parsing, process-group sampling and the result line.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/socksload/socksload.h"

namespace socksload {

// Turns the command line into a map of named values, hands it to one of five mode functions, and
// holds helpers for those modes. main fills Options before the mode starts, and the typed
// accessors give the fallback when a name is absent. Report stores each value already formatted as
// JSON text, so Print only joins them in the order they were added. SampleGroup and OwnCpuSeconds
// return running totals, so a caller samples before and after its work and subtracts.
std::string Options::Get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

long long Options::Int(const std::string& name, long long fallback) const {
    auto it = values.find(name);
    if (it == values.end()) return fallback;
    // Sizes may carry a binary suffix: 64k, 1m, 1g.
    char* end = nullptr;
    long long n = std::strtoll(it->second.c_str(), &end, 10);
    // Setting bit 0x20 folds an ASCII capital onto its small letter, so 64K and 64k both give 64
    // << 10 = 65536. Only the first character after the digits counts; an unknown one leaves the
    // number as it is.
    switch (end && *end ? *end | 0x20 : 0) {
        case 'k':
            return n << 10;
        case 'm':
            return n << 20;
        case 'g':
            return n << 30;
        default:
            return n;
    }
}

double Options::Real(const std::string& name, double fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
}

bool ParseAddress(const std::string& text, sockaddr_in* out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) != 1) return false;
    int port = std::atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    out->sin_port = htons(uint16_t(port));
    return true;
}

GroupSample SampleGroup(pid_t group, bool memory) {
    GroupSample s;
    // Udp passes 0 when no group was named; the sample then stays all zeros.
    if (group <= 0) return s;
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return s;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::ifstream stat(base + "/stat");
        std::string line;
        // A process can exit between readdir and this read, so an unreadable stat file is skipped,
        // not treated as an error.
        if (!std::getline(stat, line)) continue;
        // The command name sits in parentheses and may itself hold spaces or ')', so parsing
        // starts after the last one: "42 (a b) c) S 1 42" leaves "S 1 42".
        size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(line.substr(paren + 2));
        // Fields from the state on: state ppid pgrp session tty tpgid flags minflt cminflt
        // majflt cmajflt utime stime cutime cstime.
        std::string state;
        long long ppid, pgrp, skip, utime, stime, cutime, cstime;
        fields >> state >> ppid >> pgrp;
        if (!fields || pgrp != group) continue;
        for (int i = 0; i < 7; ++i) fields >> skip;
        fields >> utime >> stime >> cutime >> cstime;
        if (!fields) continue;
        s.cpuSeconds += double(utime + stime + cutime + cstime) / ticks;
        ++s.processes;
        if (!memory) continue;
        std::ifstream rollup(base + "/smaps_rollup");
        while (std::getline(rollup, line)) {
            // For a line like "Rss:  1234 kB", atol skips the blanks after the four-character
            // prefix and stops at the unit.
            if (line.rfind("Rss:", 0) == 0) s.rssKiB += std::atol(line.c_str() + 4);
            if (line.rfind("Pss:", 0) == 0) s.pssKiB += std::atol(line.c_str() + 4);
        }
    }
    closedir(proc);
    return s;
}

double OwnCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RaiseDescriptorLimit() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    // Reads the limit back, so the result is the one in force even if setrlimit was refused.
    getrlimit(RLIMIT_NOFILE, &r);
    return long(r.rlim_cur);
}

void Report::Add(const std::string& key, double value) {
    char text[64];
    // Six significant digits: 524288 prints whole, while 1048576 becomes 1.04858e+06, the text
    // socksload_test.cpp looks for.
    std::snprintf(text, sizeof text, "%.6g", value);
    fields_.emplace_back(key, text);
}

void Report::Add(const std::string& key, const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    fields_.emplace_back(key, quoted + "\"");
}

void Report::Print() const {
    std::string line = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) line += ", ";
        line += "\"" + fields_[i].first + "\": " + fields_[i].second;
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace socksload

namespace {

const char kUsage[] =
    "usage: socksload MODE [--name value ...]\n"
    "  serve --port P [--threads T]                 destination: TCP protocol and UDP echo\n"
    "  bulk  --dest H:P [--proxy H:P] [--tunnels N] [--bytes B] [--direction up|down|both]\n"
    "  rate  --dest H:P [--proxy H:P] [--clients P] [--seconds S] [--payload B]\n"
    "  idle  --dest H:P [--proxy H:P] [--tunnels N] [--hold S]\n"
    "  udp   --dest H:P [--proxy H:P] [--assocs A] [--seconds S] [--size B] [--window W]\n"
    "common: --threads T, --server-pgid G (CPU and memory of the server's process group),\n"
    "        --user U --password W (username/password authentication toward the proxy)\n";

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed peer then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    socksload::Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            std::fprintf(stderr, "socksload: unexpected argument %s\n", argv[i]);
            return 2;
        }
        std::string name = argv[i] + 2;
        std::string value = "1";
        // A word starting with -- is the next option, not a value: "--x --size 64" stores "1" for
        // x and "64" for size. A repeated name keeps its last value.
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) value = argv[++i];
        options.values[name] = value;
    }
    // Must come before the mode runs, since the modes open their sockets under this limit.
    socksload::RaiseDescriptorLimit();
    if (options.mode == "serve") return socksload::Serve(options);
    if (options.mode == "bulk") return socksload::Bulk(options);
    if (options.mode == "rate") return socksload::Rate(options);
    if (options.mode == "idle") return socksload::Idle(options);
    if (options.mode == "udp") return socksload::Udp(options);
    std::fputs(kUsage, stderr);
    return 2;
}
