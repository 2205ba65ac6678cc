// Writing the document as a policy file, in the fixed section order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin/document/policy_doc.h"

namespace document {

namespace {

std::string LoggingLine(const char* category, const LogSettings& log) {
    std::string dest;
    auto add = [&](const std::string& word) { dest += (dest.empty() ? "" : ",") + word; };
    if (log.toEventLog) add("system");
    if (log.toLoggingTool) add("zlog");
    if (log.toFile) add("file " + log.file);
    if (dest.empty()) dest = "none";
    int level = log.level >= 0 && log.level < 8 ? log.level : 1;
    return std::string("Logging ") + category + " " + kLevelWords[level] + " " + dest + "\n";
}

template <class T>
void Lines(std::string& out, const EntryList<T>& list, const CPolicyEntry* skip = nullptr) {
    for (const auto& entry : list)
        if (entry.get() != skip) out += entry->GetConfigLine();
}

// Writes all of `data`, retrying short writes.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string CPolicyDoc::ConfigText() const {
    std::string out;
    out += std::string(kHeaderLine) + "\n";
    out += "# This file was automatically generated!\n# Think twice before editing by hand.\n\n";
    out += LoggingLine("system", systemLog);
    out += LoggingLine("security", securityLog);
    out += LoggingLine("misc", miscLog);
    Lines(out, groupAliases);
    Lines(out, networkAliases, BuiltInAlias());
    Lines(out, serverAliases);
    Lines(out, timeAliases);
    if (permissive) out += "set SOCKS5_PERMISSIVE 1\n";
    if (recvFromAnyone) out += "set SOCKS5_RECVFROMANYONE 1\n";
    if (handleUdpBind) out += "set SOCKS5_UDPBIND 1\n";
    if (ipv6) out += "set SOCKS5_IPV6 1\n";
    if (!reverseLookup) out += "set SOCKS5_NOREVERSEMAP 1\n";
    if (!useIdentd) out += "set SOCKS5_NOIDENT 1\n";
    // The server takes the value as written; an empty one is written without a "-".
    if (auditRootSet)
        out += auditRoot.empty() ? "set SOCKS5_AUDIT_ROOT\n"
                                 : "set SOCKS5_AUDIT_ROOT " + auditRoot + "\n";
    if (maxConnections != kDefaultMaxConnections || maxConnectionsInFile)
        out += "set SOCKS5_MAXCHILD " + std::to_string(maxConnections) + "\n";
    Lines(out, modules);
    Lines(out, routes);
    Lines(out, filterRules);
    Lines(out, proxyChains);
    Lines(out, authRules);
    Lines(out, accessRules);
    out += timeout.GetConfigLine();
    if (socksPort != kDefaultSocksPort || socksPortInFile)
        out += "set SOCKS5_BINDPORT " + std::to_string(socksPort) + "\n";
    Lines(out, variables);
    if (!unmatchedLines.empty()) {
        out += "\n# These config file entries didn't match any known rules\n";
        Lines(out, unmatchedLines);
    }
    return out;
}

FileResult CPolicyDoc::Save(const std::string& path) {
    if (!path.empty()) filePath = path;
    FileResult result;
    auto fail = [&](const char* what, const std::string& name) {
        result.error = errno ? errno : EIO;
        result.message =
            std::string("cannot ") + what + " " + name + ": " + std::strerror(result.error);
        return result;
    };
    if (filePath.empty()) {
        errno = EINVAL;
        return fail("save", "an untitled document without a path");
    }

    // A symbolic link stays a link: the file it points at is replaced.
    std::string target = filePath;
    struct stat link {};
    if (::lstat(filePath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(filePath.c_str(), nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }
    // The temporary file lives beside the target, so that the rename stays on one file system.
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash ? slash : 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp =
        (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + ".tmp";

    // A replaced file keeps its permissions and, where we may, its owner. A new file is the
    // owner's alone: module lines may carry passwords and shared secrets.
    struct stat old {};
    bool hadOld = ::stat(target.c_str(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return fail("replace", target);
    }
    mode_t mode = hadOld ? (old.st_mode & 07777) : 0600;

    std::string data = ConfigText();
    ::unlink(temp.c_str());  // a stale temporary from an interrupted save
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("create", temp);
    if (hadOld) {
        if (::fchmod(fd, mode) != 0) { /* best effort: umask may have narrowed it */
        }
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* only root may give files away */
        }
    }
    if (!WriteAll(fd, data)) {
        fail("write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return result;
    }
    if (::fsync(fd) != 0) {
        fail("write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return result;
    }
    if (::close(fd) != 0) {
        fail("write", temp);
        ::unlink(temp.c_str());
        return result;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        fail("replace", filePath);
        ::unlink(temp.c_str());
        return result;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    modified_ = false;
    return result;
}

}  // namespace document
