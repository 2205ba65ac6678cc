// threadload entry: the command line, the mode it picks, and what both modes use.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/threadload/threadload.h"

namespace threadload {

// An option that was never given and one given an empty value look alike to callers that keep the
// default "", which is what Number, Real and Flag test for.
std::string Args::Text(const char* name, const char* otherwise) const {
    // The last one given wins, as with most command lines.
    for (auto it = given.rbegin(); it != given.rend(); ++it)
        if (it->first == name) return it->second;
    return otherwise;
}

// Parsing stops at the first character that is not part of a number, so "8x" gives 8 and "x" gives
// 0, not the default; range checks are left to the caller.
long Args::Number(const char* name, long otherwise) const {
    std::string text = Text(name);
    return text.empty() ? otherwise : std::strtol(text.c_str(), nullptr, 10);
}

double Args::Real(const char* name, double otherwise) const {
    std::string text = Text(name);
    return text.empty() ? otherwise : std::strtod(text.c_str(), nullptr);
}

// Tests presence, not meaning: "--direct 0" counts as set.
bool Args::Flag(const char* name) const {
    return !Text(name).empty();
}

// Takes dotted IPv4 only, as inet_pton resolves no names. A failure there comes after the port is
// stored, so use out only on true.
bool ToAddress(const std::string& text, sockaddr_in* out) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A time-out arrives here as -1; errno is left as send set it, and Negotiate and Session
        // report it.
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace threadload

namespace {

const char kHelp[] =
    "usage: threadload serve --port P [--threads N] [--body B]\n"
    "       threadload rate (--proxy H:P | --direct) --target H:P [--clients C] [--seconds S]\n"
    "                       [--body B] [--timeout-ms T] [--server-pgid G]\n"
    "serve: N threads accept on 127.0.0.1:P and answer every HTTP/1.0 request with B bytes\n"
    "rate:  C threads, each a loop of SOCKS 5 CONNECT, GET, read to end of file, close, for\n"
    "       S seconds; --server-pgid samples the CPU of that process group around the run\n";

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes early must fail one session, not end the process.
    signal(SIGPIPE, SIG_IGN);
    threadload::Args args;
    if (argc >= 2) args.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) != 0 || argv[i][2] == '\0') {
            std::fprintf(stderr, "threadload: unexpected argument %s\n", argv[i]);
            return 2;
        }
        const char* name = argv[i] + 2;
        // Only a leading "--" marks the next word as an option, so "--seconds -1" stores "-1",
        // while "--direct --target H:P" stores "1" for direct.
        bool valued = i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0;
        args.given.emplace_back(name, valued ? argv[++i] : "1");
    }
    if (args.mode == "serve") return threadload::Serve(args);
    if (args.mode == "rate") return threadload::Rate(args);
    std::fputs(kHelp, stderr);
    return 2;
}
