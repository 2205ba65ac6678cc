// sentryd-monitor: listens on the monitor socket and shows sentryd's live connections.
//
//   sentryd-monitor [--socket PATH] [--json] [--keep SECONDS]
//
// The socket is the registry value "NamedPipe File" of Software\Quorvane\Socks5\Traffic
// Monitor unless --socket names one. Without --json the connections are a table redrawn as
// records arrive (finished ones stay for --keep seconds, 60 by default); with --json every
// record is printed as one JSON object per line.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "monitor_client/channel_name.h"
#include "monitor_client/monitor_socket.h"
#include "platform/registry.h"
#include "tools/sentryd-monitor/monitor_view.h"

namespace {

// Written by the signal handler and by the record callback when standard output fails; the main
// loop reads it once per pass. Both ways of stopping thus leave through the cleanup at the end of
// main.
volatile sig_atomic_t stopRequested = 0;

void OnStop(int) {
    stopRequested = 1;
}

// Help that was asked for goes to standard output with status 0; a command line error goes to
// standard error with status 2.
int Usage(FILE* to, int status) {
    fprintf(to,
            "usage: sentryd-monitor [--socket PATH] [--json] [--keep SECONDS]\n"
            "  --socket PATH   listen here instead of the \"NamedPipe File\" registry value\n"
            "                  (key %s)\n"
            "  --json          print every record as one JSON object per line\n"
            "  --keep SECONDS  how long finished connections stay in the table (60)\n",
            monitor::kMonitorKey);
    return status;
}

// Asked again for each redraw on a terminal, so a resized window takes effect with the next table.
// A failed query or a reported width of 0 columns gives 120.
int TerminalWidth() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 120;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool json = false;
    long keep = 60;
    // An option that lacks its value fails the i + 1 < argc test and falls through to the final
    // else, so a trailing "--socket" prints the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--keep" && i + 1 < argc) {
            char* end = nullptr;
            keep = strtol(argv[++i], &end, 10);
            // strtol stops at the first character it cannot use, so "60s" leaves end at the "s"
            // and is rejected.
            if (!end || *end || keep < 0) return Usage(stderr, 2);
        } else if (a == "--help" || a == "-h") {
            return Usage(stdout, 0);
        } else {
            return Usage(stderr, 2);
        }
    }
    // The registry is read only when --socket gave no path, so the tool can run without the value
    // being set.
    if (path.empty()) {
        auto value = platform::RegGetString(monitor::kMonitorKey, monitor::kPipeNameValue);
        if (!value || value->empty()) {
            fprintf(stderr,
                    "sentryd-monitor: no socket: give --socket PATH or set the registry value, "
                    "for example\n  sentryd-reg set \"%s\" \"%s\" sz /run/sentryd/monitor.sock\n",
                    monitor::kMonitorKey, monitor::kPipeNameValue);
            return 2;
        }
        path = *value;
    }

    // With SIGPIPE ignored, writing to a closed pipe fails in fwrite or fflush instead of killing
    // the process, and the socket file still gets removed.
    signal(SIGPIPE, SIG_IGN);
    // The flags stay zero, without SA_RESTART, so a signal can interrupt a blocking system call
    // instead of having it restarted.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string error;
    int fd = monitorview::OpenMonitorSocket(path, &error);
    if (fd < 0) {
        fprintf(stderr, "sentryd-monitor: %s\n", error.c_str());
        return 1;
    }
    // Goes to standard error so that standard output carries nothing but JSON lines.
    if (json) {
        fprintf(stderr, "sentryd-monitor: listening on %s\n", path.c_str());
    }

    monitorview::FrameCollector collector(fd);
    monitorview::ConnectionTable table{std::chrono::seconds(keep)};
    bool tty = isatty(STDOUT_FILENO);
    bool dirty = true;
    unsigned long refused = 0;
    std::string lastRefusal;
    // Ten seconds back is beyond both redraw limits below, so the first pass draws at once, even
    // with an empty table.
    auto lastDraw = monitorview::Clock::now() - std::chrono::seconds(10);
    int status = 0;

    auto onRecord = [&](const monitor::DecodedRecord& r) {
        if (json) {
            std::string line = monitorview::RecordToJson(r) + "\n";
            // Flushed per record so that a program reading the pipe gets each line as it happens.
            // A failed write only sets the flag, so the exit status stays 0.
            if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0)
                stopRequested = 1;  // the reader went away
        } else {
            table.Apply(r, monitorview::Clock::now());
            dirty = true;
        }
    };
    // JSON mode reports each refusal at once; table mode keeps the count and the latest reason for
    // the line under the table.
    auto onRefused = [&](const std::string& why) {
        ++refused;
        lastRefusal = why;
        if (json) fprintf(stderr, "sentryd-monitor: refused a connection: %s\n", why.c_str());
        dirty = true;
    };

    while (!stopRequested) {
        collector.Poll(250, onRecord, onRefused);
        if (json) continue;
        auto now = monitorview::Clock::now();
        if (table.Prune(now)) dirty = true;
        // Ages and rates move by themselves: redraw at least once a second, at most 4 times.
        if (now - lastDraw < std::chrono::milliseconds(250)) continue;
        // With nothing new, a pass 600 ms after the last draw is skipped and one after 1.1 s
        // redraws; with dirty set, the first would already have drawn.
        if (!dirty && now - lastDraw < std::chrono::seconds(1)) continue;
        std::string text = monitorview::RenderTable(
            table, now, static_cast<uint32_t>(time(nullptr)), tty ? TerminalWidth() : 160);
        if (refused)
            text += "\n" + std::to_string(refused) + " refused, last: " + lastRefusal + "\n";
        // On a terminal the escape sequences move the cursor home and clear the screen, so each
        // table replaces the last. Otherwise the tables follow each other, parted by a blank line.
        if (tty)
            text = "\x1b[H\x1b[2J" + text;
        else
            text += "\n";
        // Leaves the loop instead of returning, so that the socket is still closed and its file
        // removed.
        if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
            status = 1;
            break;
        }
        dirty = false;
        lastDraw = now;
    }
    close(fd);
    // Closing a Unix socket does not remove its name from the file system, so that takes a
    // separate step.
    unlink(path.c_str());
    return status;
}
