/*
 * Turns the outcome of a finished connection into one text line and appends it to one of three
 * files. WriteAccounting picks the file from the result code, escapes the fields and formats the
 * line; Append writes it under that file's lock. The descriptors live in one shared Files object,
 * where -1 means accounting is off. OpenAccounting must have run before records are kept, and
 * ReopenAccounting later swaps descriptors under the same locks that Append takes.
 */
#include "server/policy/accounting/accounting.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "resources/messages.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/relay.h"

using core::ConnectionInfo;
using core::EndpointHost;
using core::HandlerEntry;
using core::HandlerKind;
using core::Handlers;
using core::kPipelineAuthFailed;
using core::kPipelineDenied;
using core::kPipelineNetworkFailure;
using core::kPipelineOk;
using core::kTextSize;

namespace policy {
namespace {

// These values index the file names, the open messages and the arrays in Files, so all of them
// must keep this order.
enum FileIndex { kConnections = 0, kSecurity = 1, kErrors = 2, kFileCount = 3 };

const char* const kFileNames[kFileCount] = {"accounting", "security", "errors"};
const zqlog::MessageId kOpenMessages[kFileCount] = {msg::kAccountingConnectionLogOpenFailed,
                                                    msg::kAccountingSecurityLogOpenFailed,
                                                    msg::kAccountingErrorLogOpenFailed};

// Open files and what reports their failures. Set once at start-up (and by tests), read by
// every connection thread; never destroyed.
struct Files {
    std::atomic<int> fd[kFileCount] = {-1, -1, -1};
    std::string path[kFileCount];
    std::atomic<MessageSink*> log{nullptr};
    // Guards the failing flags, which limit reports to the first failure of a run.
    std::mutex failLock;
    bool failing[kFileCount] = {};
    // Held across one record's write: a record that does not fit (a full file system) is cut
    // off again, which is only safe while no other record is being appended behind it.
    std::mutex writeLock[kFileCount];
};

// Allocated and never deleted, so a connection thread still running at process exit finds the
// locks and descriptors alive.
Files& F() {
    static Files* files = new Files;
    return *files;
}

void Report(MessageSink& log, zqlog::MessageId message, const std::string& text, int savedErrno) {
    Message m = MakeMessage(0, message, text);
    // Set after the message is built, because building it may change errno.
    errno = savedErrno;  // for "%m"
    log.Report(m);
}

// Creates or opens one file for appending, with mode 0600 and the service's user as owner.
int OpenFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // The checks and changes below use the descriptor, not the path, so they apply to the very
    // file that will be written.
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        rc = -1;
    }
    if (rc == 0 && st.st_uid != geteuid() && geteuid() == 0) rc = fchown(fd, geteuid(), getegid());
    // The mode given to open affects only a new file and is reduced by the umask; this also brings
    // an existing 0644 file to 0600.
    if (rc == 0 && (st.st_mode & 07777) != 0600) rc = fchmod(fd, 0600);
    if (rc != 0) {
        // close may overwrite errno, which the callers put into their report.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The result may point into *entry, so it must be used before the same entry is looked up again.
const char* EntryName(HandlerKind kind, int number, HandlerEntry* entry) {
    return Handlers(kind).Lookup(number, entry) == 0 && entry->name[0] ? entry->name : "???";
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return {};
    // n excludes the terminating NUL: a text of 1023 characters fits the small buffer, one of 1024
    // takes the second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

void Append(int index, const std::string& line) {
    Files& f = F();
    // The descriptor is taken under the write lock: a reopen swaps it under the same lock,
    // so a record goes whole into the old file or the new one, never to a closed descriptor.
    std::unique_lock<std::mutex> writing(f.writeLock[index]);
    int fd = f.fd[index].load(std::memory_order_acquire);
    if (fd < 0) return;
    size_t done = 0;
    int savedErrno = 0;
    struct stat before;
    // The size before the write is where a partial record gets cut off; if it can't be read,
    // nothing is cut.
    bool sized = fstat(fd, &before) == 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that returns 0 sets no errno, so it is reported as a full device instead of
            // being retried forever.
            savedErrno = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    bool failed = done < line.size();
    // A record is written whole or not at all: the part that fitted would run into the next
    // record and make both unreadable.
    if (failed && done > 0 && sized) {
        // For example, if 120 bytes of a 200-byte record fitted behind 5000 bytes, the file goes
        // back to 5000.
        while (ftruncate(fd, before.st_size) < 0 && errno == EINTR) {
        }
    }
    // Released before reporting, so a slow message sink does not hold up other records for this
    // file.
    writing.unlock();
    bool report;
    {
        std::lock_guard<std::mutex> guard(f.failLock);
        // Only the change from working to failing is reported: fail, fail, success, fail gives two
        // reports.
        report = failed && !f.failing[index];
        f.failing[index] = failed;
    }
    MessageSink* log = f.log.load();
    if (report && log) Report(*log, msg::kAccountingWriteFailed, f.path[index], savedErrno);
}

}  // namespace

// Escapes one field. Given a b" it returns a\x20b\x22 unquoted and a b\" quoted. A backslash is
// doubled in both cases, so escapes written here can't be confused with text that already
// contained them.
std::string AccountingText(const char* text, bool quoted) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters; unsigned, they are written unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"' && quoted) {
            out += "\\\"";
        } else if (c < 0x20 || c == 0x7f || c == '"' || (c == ' ' && !quoted)) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int OpenAccounting(const std::string& auditRoot, MessageSink& log) {
    CloseAccounting();
    Files& f = F();
    f.log.store(&log);
    if (auditRoot.empty()) return 0;

    std::string dir = auditRoot;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return -1;
    } else if (errno == ENOENT) {
        // Only the last path component is created, so a missing parent fails. The chmod makes the
        // mode 0700 whatever the umask; a directory that already exists keeps its mode.
        if (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), 0700) != 0) return -1;
    } else {
        return -1;
    }

    // Collected here and published only when all three are open, so a failure leaves accounting
    // off instead of partly on.
    int fds[kFileCount];
    for (int i = 0; i < kFileCount; ++i) {
        f.path[i] = dir + (dir == "/" ? "" : "/") + kFileNames[i];
        fds[i] = OpenFile(f.path[i]);
        if (fds[i] < 0) {
            int e = errno;
            for (int j = 0; j < i; ++j) close(fds[j]);
            Report(log, kOpenMessages[i], f.path[i], e);
            return -1;
        }
    }
    for (int i = 0; i < kFileCount; ++i) f.fd[i].store(fds[i], std::memory_order_release);
    return 0;
}

// Takes failLock while holding a write lock. Append releases its write lock before taking
// failLock, so the two can't deadlock.
void CloseAccounting() {
    Files& f = F();
    for (int i = 0; i < kFileCount; ++i) {
        std::lock_guard<std::mutex> writing(f.writeLock[i]);
        int fd = f.fd[i].exchange(-1);
        if (fd >= 0) close(fd);
        std::lock_guard<std::mutex> guard(f.failLock);
        f.failing[i] = false;
    }
}

int ReopenAccounting() {
    Files& f = F();
    int rc = 0;
    for (int i = 0; i < kFileCount; ++i) {
        if (f.fd[i].load(std::memory_order_acquire) < 0) continue;  // accounting off
        // Opened before the lock is taken, so writers wait only for the swap.
        int fresh = OpenFile(f.path[i]);
        if (fresh < 0) {
            // The old file keeps receiving records: nothing is lost, rotation only waits.
            int e = errno;
            if (MessageSink* log = f.log.load()) Report(*log, kOpenMessages[i], f.path[i], e);
            rc = -1;
            continue;
        }
        std::lock_guard<std::mutex> writing(f.writeLock[i]);
        int old = f.fd[i].exchange(fresh, std::memory_order_acq_rel);
        // Closed while the write lock is still held: Append uses a descriptor only under that
        // lock, so no write can be using the old one.
        if (old >= 0) close(old);
    }
    return rc;
}

void WriteAccounting(const ConnectionInfo& conn, int result) {
    int index;
    const char* reason = nullptr;
    switch (result) {
        case kPipelineOk:
            index = kConnections;
            break;
        case kPipelineDenied:
            index = kSecurity;
            reason = "Denied due to access control violation";
            break;
        case kPipelineAuthFailed:
            index = kSecurity;
            // 255 is the SOCKS5 method code for no acceptable method.
            reason = conn.authMethod == 255 ? "No acceptable authentication methods found"
                                            : "Authentication failed";
            break;
        case kPipelineNetworkFailure:
            index = kErrors;
            reason = "Network error occured in socks setup";
            break;
        default:
            return;
    }
    // Saves the formatting when accounting is off; Append checks again under the lock.
    if (F().fd[index].load(std::memory_order_acquire) < 0) return;

    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);  // re-entrant: no local-time lock needed

    HandlerEntry entry;
    // An IPv6 address is written in brackets before its ":port"; IPv4 and names as they are.
    char bracketed[kTextSize + 2];
    // The bracketed buffer and the entry are reused below, which works because AccountingText
    // returns its own string before the next use.
    std::string client =
        AccountingText(EndpointHost(conn.clientHost, bracketed, sizeof bracketed), false);
    std::string clientService = AccountingText(conn.clientService, false);
    std::string method =
        AccountingText(EntryName(HandlerKind::kServerMethod, conn.authMethod, &entry), false);
    std::string user = conn.credentials.name[0] ? AccountingText(conn.credentials.name, true) : "-";
    std::string destHost =
        AccountingText(EndpointHost(conn.destHost, bracketed, sizeof bracketed), false);
    std::string destService = AccountingText(conn.destService, false);

    std::string line;
    if (result == kPipelineOk) {
        std::string command =
            AccountingText(EntryName(HandlerKind::kCommand, conn.command, &entry), false);
        long duration = static_cast<long>(now) - static_cast<long>(conn.startTime);
        // The wall clock can be set back during a connection, which would give a negative
        // duration.
        if (duration < 0) duration = 0;
        line =
            Printf("%s:%s %s \"%s\" \"%02d %s %d %02d:%02d:%02d\" v%d %s %s:%s %d %llu %llu %ld\n",
                   client.c_str(), clientService.c_str(), method.c_str(), user.c_str(), t.tm_mday,
                   kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, conn.version,
                   command.c_str(), destHost.c_str(), destService.c_str(), 0,
                   static_cast<unsigned long long>(conn.bytesIn),
                   static_cast<unsigned long long>(conn.bytesOut), duration);
    } else {
        // A connection that fails during authentication may have no destination yet; the dash
        // keeps the number of fields constant.
        if (destHost.empty()) destHost = "-";
        if (destService.empty()) destService = "-";
        line = Printf("%s:%s %s:%s %s \"%s\" \"%02d %s %d %02d:%02d:%02d\" \"%s\"\n",
                      client.c_str(), clientService.c_str(), destHost.c_str(), destService.c_str(),
                      method.c_str(), user.c_str(), t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                      t.tm_hour, t.tm_min, t.tm_sec, reason);
    }
    Append(index, line);
}

}  // namespace policy
