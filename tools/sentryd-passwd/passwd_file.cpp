/*
 * Adds or changes one user's line, "name:hash" or "name:hash:groups", in a password file. The
 * update checks its input, hashes the password, reads the whole file, edits the text in memory and
 * writes the result to a temporary file that is then renamed over the original. A failure before
 * the rename therefore leaves the old file as it was.
 */
#include "tools/sentryd-passwd/passwd_file.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace passwd {

// A colon would end the name field early and a line break would start another entry. Bytes from
// 0x80 up are accepted, so UTF-8 names work; the limit of 255 counts bytes.
bool ValidUserName(const std::string& user) {
    if (user.empty() || user.size() > 255) return false;
    for (unsigned char c : user)
        if (c < 0x20 || c == 0x7f || c == ':') return false;
    return true;
}

std::string HashPassword(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null prefix, zero count and null random bytes leave the hash method, its cost and the
    // salt to the crypt library.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting, data.get());
    // crypt_r can report failure with a string starting with "*" instead of null, so only a result
    // starting with "$" is taken. The hash lies inside data and must be copied before the wipe
    // below.
    std::string out = hash != nullptr && hash[0] == '$' ? hash : "";
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

// With a null groups pointer "ann:H1:g1,g2" becomes "ann:H2:g1,g2"; with an empty list it becomes
// "ann:H2". Other lines keep their text and order.
std::string SetUser(const std::string& text, const std::string& user, const std::string& hash,
                    const std::string* groups) {
    std::string out;
    bool done = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // The byte after the name must be a colon, so user "an" does not match "ann:...". Only the
        // first match is replaced.
        if (!done && line.size() > user.size() && line.compare(0, user.size(), user) == 0 &&
            line[user.size()] == ':') {
            std::string rest = line.substr(user.size() + 1);
            size_t colon = rest.find(':');
            std::string kept = colon == std::string::npos ? "" : rest.substr(colon + 1);
            const std::string& g = groups ? *groups : kept;
            line = user + ":" + hash + (g.empty() ? "" : ":" + g);
            done = true;
        }
        out += line + "\n";
    }
    if (!done) out += user + ":" + hash + (groups && !groups->empty() ? ":" + *groups : "") + "\n";
    return out;
}

namespace {

bool ReadAll(const std::string& path, std::string* text, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file reads as empty text, so the first user added creates the file.
        if (errno == ENOENT) return true;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        text->append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

}  // namespace

int UpdateFile(const std::string& path, const std::string& user, const std::string& password,
               const std::string* groups, std::string* error) {
    if (!ValidUserName(user)) {
        *error = "a user name is 1-255 characters without ':' or control characters";
        return -1;
    }
    // Either character would break the line format: a colon adds a field, a line break adds an
    // entry.
    if (groups != nullptr &&
        (groups->find(':') != std::string::npos || groups->find('\n') != std::string::npos)) {
        *error = "group names hold no ':' or line breaks";
        return -1;
    }
    std::string hash = HashPassword(password);
    if (hash.empty()) {
        *error = "crypt(3) could not hash the password";
        return -1;
    }
    std::string text;
    if (!ReadAll(path, &text, error)) return -1;
    std::string updated = SetUser(text, user, hash, groups);

    size_t slash = path.rfind('/');
    // The temporary file goes beside the target because rename cannot cross file systems. "users"
    // gives ".", "/users" gives "/" and "/etc/users" gives "/etc".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string tmpl = dir + "/.sentryd-passwd-XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) {
        *error = dir + ": " + std::strerror(errno);
        return -1;
    }
    bool ok = fchmod(fd, 0600) == 0;
    size_t written = 0;
    // write may take only part of the data, so the loop continues from the count reached; an
    // interrupted call is simply repeated.
    while (ok && written < updated.size()) {
        ssize_t n = write(fd, updated.data() + written, updated.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += size_t(n);
    }
    // The data is forced to disk before the rename, so that a crash does not leave the final name
    // on an incomplete file.
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    // rename swaps the name in one step: a program opening the path gets either the complete old
    // file or the complete new one.
    if (ok && rename(tmpl.c_str(), path.c_str()) == 0) return 0;
    saved = saved != 0 ? saved : errno;
    unlink(tmpl.c_str());
    *error = path + ": " + std::strerror(saved);
    return -1;
}

}  // namespace passwd
