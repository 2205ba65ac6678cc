/*
 * Keeps a tree of keys and typed values in the file system: a key is a directory, its subkeys are
 * directories inside it, and its values share one file. A handle holds only a path, so each call
 * reads the disk again and no values are cached. Changes to values go through ChangeValues, which
 * locks the key, reads, edits and replaces the file, while readers take no lock. Key names are
 * matched by listing the parent directory, which is how letter case is ignored. The functions that
 * take a key path open a handle below the root, use it and close it within one call.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/net.h"
#include "platform/registry_values.h"

namespace platform {

// What a key handle points to. It holds no open descriptor, so it does not keep a deleted key
// alive: the next use reports "not found", or works on a new key made at the same path.
struct RegKeyImpl {
    uint32_t tag;
    bool isRoot;
    std::string dir;  // absolute directory of the key; unused for the root
};

namespace {

constexpr uint32_t kKeyTag = 0x4b455931;  // "KEY1"
constexpr const char* kDefaultRoot = "/etc/sentryd/registry";
constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = ".lock";

// The one handle that does not come from NewHandle. Its `dir` stays empty because KeyDir asks
// RegistryRoot for the path at each use.
RegKeyImpl rootKey{kKeyTag, true, {}};

// Whatever is not listed becomes ERROR_ACCESS_DENIED, a full disk (ENOSPC) or an I/O error
// included, so that code does not always mean a permission problem.
LONG ErrnoToError(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EINVAL:
        case ENAMETOOLONG:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names stay as they are and the
// sort order is the same everywhere.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ValidKey(HKEY key) {
    return key != nullptr && key->tag == kKeyTag;
}

std::string KeyDir(HKEY key) {
    return key->isRoot ? RegistryRoot() : key->dir;
}

// Key path components, separated by backslashes; empty components are skipped. Names that
// would collide with the store's own files ("values", anything starting with a dot) or
// escape the store are refused.
bool SplitKeyPath(const char* subKey, std::vector<std::string>* parts) {
    parts->clear();
    // No path means the key itself, as does an empty one: both leave `parts` empty.
    if (subKey == nullptr) return true;
    std::string_view path(subKey);
    size_t start = 0;
    // For `A\B` the rounds start at 0 and 2, giving "A" and "B"; the next start, 4, is past the
    // size of 3 and ends the loop. With `A\` the last round starts at 2, equal to the size, and
    // yields an empty part that is skipped.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (part[0] == '.' || part.find('/') != std::string_view::npos || part.size() > 255 ||
                RegNameEqual(part, kValuesFile)) {
                return false;
            }
            parts->emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

bool IsDirectory(const std::string& path) {
    // lstat does not follow links, so a symbolic link is not taken for a key even when it points
    // to a directory.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subkey directories of `dir`, in their own spelling. Returns false with errno set when
// the directory cannot be read.
bool ListSubkeys(const std::string& dir, std::vector<std::string>* names) {
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || RegNameEqual(e->d_name, kValuesFile)) continue;
        // Some file systems do not fill in d_type; only their entries cost an extra lstat.
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) isDir = IsDirectory(dir + "/" + e->d_name);
        if (isDir) names->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

// The existing spelling of component `name` in `dir`: the exact spelling when present,
// otherwise the first match ignoring case in sorted order, so that the choice is stable.
bool FindSubkey(const std::string& dir, const std::string& name, std::string* found) {
    std::vector<std::string> names;
    if (!ListSubkeys(dir, &names)) return false;
    std::sort(names.begin(), names.end());
    const std::string* best = nullptr;
    // With "App" and "app" both on disk, "APP" finds "App", since capitals sort first, while "app"
    // finds itself. An inexact match therefore does not stop the loop: the exact one may still
    // follow.
    for (const auto& n : names) {
        if (n == name) {
            best = &n;
            break;
        }
        if (best == nullptr && RegNameEqual(n, name)) best = &n;
    }
    if (best == nullptr) {
        // Callers tell "not there" from a failed listing by errno, and RegCreateKeyEx creates a
        // key only on ENOENT.
        errno = ENOENT;
        return false;
    }
    *found = *best;
    return true;
}

// An exclusive advisory lock on the key directory's lock file, held for its lifetime. Every
// writer of a key (values or new subkeys) holds it; readers never need it because the values
// file is only ever replaced by rename.
class KeyLock {
  public:
    explicit KeyLock(const std::string& dir) {
        // flock belongs to the open file description, and each KeyLock opens its own. Threads of
        // one process therefore exclude each other as well, and taking a second lock on the same
        // directory while holding the first would block for ever. The file stays behind after
        // unlocking; its leading dot keeps it out of the key names.
        fd_ =
            open((dir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

// Reads the key's values; a missing file is an empty key. The directory itself must exist.
LONG ReadValues(const std::string& dir, std::vector<RegValue>* values) {
    values->clear();
    int fd = open((dir + "/" + kValuesFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // ENOENT alone does not tell a key without values from a missing key, so the directory is
        // checked too.
        if (errno == ENOENT && IsDirectory(dir)) return ERROR_SUCCESS;
        return ErrnoToError(errno);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return ErrnoToError(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *values = ParseRegValues(text);
    return ERROR_SUCCESS;
}

// Replaces the values file whole: temporary file in the same directory, fsync, rename, and
// an fsync of the directory so the rename itself survives a crash. Caller holds the lock.
LONG WriteValues(const std::string& dir, const std::vector<RegValue>& values) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return ErrnoToError(errno);
    // The file follows its directory: a 0700 key gets a 0600 file, a 0755 key a 0644 one. Every
    // write makes a new file, so the mode has to be set each time; otherwise mkostemp's 0600 would
    // shut other users out of an open key.
    mode_t mode = (st.st_mode & 077) == 0 ? 0600 : 0644;
    // Being in the same directory keeps the rename within one file system, where it swaps the
    // files in one step. The leading dot hides a leftover from key listings.
    std::string tmp = dir + "/.values.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return ErrnoToError(errno);
    std::string text = FormatRegValues(values);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. The chain stops at the first failure, so errno is still that step's when it
    // is saved below.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, text) >= 0 && fsync(fd) == 0;
    int err = errno;
    // An error from close counts only when nothing failed before it; the first error is the one
    // reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), (dir + "/" + kValuesFile).c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return ErrnoToError(err);
    }
    // The new values are already visible to readers at this point, so a failure to open or sync
    // the directory does not turn the result into an error.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ERROR_SUCCESS;
}

// Walks down one component at a time, replacing each by its spelling on disk. `*dir` is set only
// on success, and an empty path gives the key's own directory.
LONG ResolveKey(HKEY key, const char* subKey, std::string* dir) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    if (!SplitKeyPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
    std::string path = KeyDir(key);
    if (!IsDirectory(path)) return ERROR_FILE_NOT_FOUND;
    for (const auto& part : parts) {
        std::string found;
        if (!FindSubkey(path, part, &found)) return ErrnoToError(errno);
        path += "/" + found;
    }
    *dir = std::move(path);
    return ERROR_SUCCESS;
}

LONG MakeDirectory(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0) return ErrnoToError(errno);
    // The umask must not decide a key's access list.
    if (chmod(path.c_str(), mode) != 0) return ErrnoToError(errno);
    return ERROR_SUCCESS;
}

// Creates the root and any missing directory above it as ordinary keys are made (0755,
// whatever the umask): under umask 0 they would otherwise be writable by anyone, who could
// then plant keys.
LONG EnsureRoot(const std::string& root) {
    if (IsDirectory(root)) return ERROR_SUCCESS;
    std::filesystem::path missing = std::filesystem::path(root).lexically_normal();
    // "/srv/reg/" has an empty last component, which parent_path removes to give "/srv/reg";
    // otherwise the same directory would be listed twice for creation. A bare "/" has no relative
    // part and is left alone.
    if (!missing.has_filename() && missing.has_relative_path()) missing = missing.parent_path();
    std::vector<std::string> create;
    while (!missing.empty() && !IsDirectory(missing.string())) {
        create.push_back(missing.string());
        // The parent of "/" is "/" itself, so without this stop the walk would not end.
        if (!missing.has_relative_path()) break;
        missing = missing.parent_path();
    }
    // The list runs from the deepest directory upwards and is used backwards. With only "/srv"
    // present, "/srv/a/b" gives the list "/srv/a/b", "/srv/a", and "/srv/a" is made first.
    for (auto it = create.rbegin(); it != create.rend(); ++it) {
        // ErrnoToError turns EEXIST into ERROR_ACCESS_DENIED, so the raw errno left by mkdir is
        // what identifies a directory that already exists.
        LONG rc = MakeDirectory(*it, 0755);
        // Another creator may have been quicker; what it made is then used as it is.
        if (rc != ERROR_SUCCESS && !(errno == EEXIST && IsDirectory(*it))) return rc;
    }
    return IsDirectory(root) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The caller owns the result and gives it back through RegCloseKey.
HKEY NewHandle(std::string dir) {
    return new RegKeyImpl{kKeyTag, false, std::move(dir)};
}

// A key without values has no file to change yet, so the results are ignored; WriteValues later
// derives 0600 from the directory's 0700.
void Restrict(const std::string& dir) {
    chmod(dir.c_str(), 0700);
    chmod((dir + "/" + kValuesFile).c_str(), 0600);
}

// Stores data in the conventional form for its type, so that every reader sees one shape.
bool NormaliseData(DWORD type, const void* data, DWORD size, std::string* out) {
    std::string_view raw(static_cast<const char*>(data), data ? size : 0);
    switch (type) {
        case REG_SZ:
            *out = RegSzData(raw);
            return true;
        case REG_MULTI_SZ:
            *out = RegMultiSzData(RegMultiSzStrings(raw));
            return true;
        case REG_DWORD:
            if (size != 4) return false;
            *out = std::string(raw);
            return true;
        default:
            *out = std::string(raw);
            return true;
    }
}

std::vector<RegValue>::iterator FindValue(std::vector<RegValue>* values, const char* name) {
    // A null name stands for the value whose name is empty.
    std::string_view wanted = name ? name : "";
    return std::find_if(values->begin(), values->end(),
                        [&](const RegValue& v) { return RegNameEqual(v.name, wanted); });
}

// Read, change and replace a key's values under its lock, so that concurrent writers from
// any process each see the others' values. `change` returns ERROR_SUCCESS to write.
template <typename Change>
LONG ChangeValues(const std::string& dir, Change change) {
    if (!IsDirectory(dir)) return ERROR_FILE_NOT_FOUND;
    KeyLock lock(dir);
    if (!lock.ok()) return ErrnoToError(lock.error());
    std::vector<RegValue> values;
    // Reading belongs inside the lock as much as writing. If two writers both read three values
    // and each added one, the later rename would leave four values instead of five. An error from
    // `change` skips the write, and the file stays as it was.
    LONG rc = ReadValues(dir, &values);
    if (rc == ERROR_SUCCESS) rc = change(&values);
    if (rc == ERROR_SUCCESS) rc = WriteValues(dir, values);
    return rc;
}

// Together with the pid this keeps the names of keys under deletion apart, between threads as well
// as processes: ".deleted.1234.0", then ".deleted.1234.1".
std::atomic<unsigned> deleteCounter{0};

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &rootKey;

std::string RegistryRoot() {
    // Read at every call, so a changed variable moves the root at once, while handles already open
    // keep the path they were opened with. An empty variable counts as unset.
    const char* env = std::getenv("SENTRYD_REGISTRY");
    return (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultRoot);
}

std::string RegErrorText(LONG code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "success";
        case ERROR_FILE_NOT_FOUND:
            return "no such key or value";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_INVALID_HANDLE:
            return "invalid key handle";
        case ERROR_INVALID_PARAMETER:
            return "invalid key name or data";
        case ERROR_MORE_DATA:
            return "buffer too small";
        case ERROR_NO_MORE_ITEMS:
            return "no more items";
        default:
            return "error " + std::to_string(code);
    }
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string dir;
    LONG rc = ResolveKey(key, subKey, &dir);
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewHandle(std::move(dir));
    return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, HKEY* result, KeyAccess access) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    if (!SplitKeyPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
    std::string path = KeyDir(key);
    // Only the root is made on demand. Another key whose directory has gone is not brought back
    // through an old handle.
    if (key->isRoot) {
        LONG rc = EnsureRoot(path);
        if (rc != ERROR_SUCCESS) return rc;
    } else if (!IsDirectory(path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string found;
        // The first look takes no lock, so following keys that already exist never waits for a
        // writer.
        if (!FindSubkey(path, parts[i], &found)) {
            if (errno != ENOENT) return ErrnoToError(errno);
            // Creation under the parent's lock, re-checked inside it, so that two creators
            // spelling the name differently still make one key.
            KeyLock lock(path);
            if (!lock.ok()) return ErrnoToError(lock.error());
            if (!FindSubkey(path, parts[i], &found)) {
                if (errno != ENOENT) return ErrnoToError(errno);
                // Restricted access applies to the last component only: creating `A\B` that way
                // makes A with 0755 and B with 0700.
                bool last = i + 1 == parts.size();
                mode_t mode = (last && access == KeyAccess::Restricted) ? 0700 : 0755;
                LONG rc = MakeDirectory(path + "/" + parts[i], mode);
                if (rc != ERROR_SUCCESS) return rc;
                found = parts[i];
            }
        }
        path += "/" + found;
    }
    // This also runs for a key that was there before, so asking for restricted access tightens it.
    // Asking for any other access leaves an existing key's mode unchanged.
    if (access == KeyAccess::Restricted) Restrict(path);
    *result = NewHandle(std::move(path));
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, void* data, DWORD* size) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<RegValue> values;
    LONG rc = ReadValues(KeyDir(key), &values);
    if (rc != ERROR_SUCCESS) return rc;
    std::string_view wanted = name ? name : "";
    for (const auto& v : values) {
        if (!RegNameEqual(v.name, wanted)) continue;
        if (type) *type = v.type;
        DWORD needed = static_cast<DWORD>(v.data.size());
        // `*size` is the buffer's room on entry and the value's length on return. For a 10-byte
        // value and a 4-byte buffer it becomes 10, nothing is copied, and `*type` is already set.
        // With null data only the type and length are reported.
        if (data != nullptr && *size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (data != nullptr) std::memcpy(data, v.data.data(), needed);
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const void* data, DWORD size) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::string stored;
    // Checked before ChangeValues, so data of the wrong shape is refused without taking the lock
    // or touching the file.
    if (!NormaliseData(type, data, size, &stored)) return ERROR_INVALID_PARAMETER;
    return ChangeValues(KeyDir(key), [&](std::vector<RegValue>* values) {
        auto it = FindValue(values, name);
        if (it == values->end()) {
            // `stored` can be moved from because ChangeValues calls this function at most once.
            values->push_back(RegValue{name ? name : "", type, std::move(stored)});
        } else {  // the name keeps the spelling it was created with
            it->type = type;
            it->data = std::move(stored);
        }
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, const char* name) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    return ChangeValues(KeyDir(key), [&](std::vector<RegValue>* values) {
        auto it = FindValue(values, name);
        // Returning an error here keeps ChangeValues from rewriting an unchanged file.
        if (it == values->end()) return ERROR_FILE_NOT_FOUND;
        values->erase(it);
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
    std::vector<std::string> parts;
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    if (!SplitKeyPath(subKey, &parts)) return ERROR_INVALID_PARAMETER;
    if (parts.empty()) return ERROR_INVALID_PARAMETER;  // a key does not delete itself
    std::string dir;
    LONG rc = ResolveKey(key, subKey, &dir);
    if (rc != ERROR_SUCCESS) return rc;
    // ResolveKey has added at least one "/name" to the path, as an empty `parts` was refused
    // above, so the last slash always separates the key from its parent.
    std::string parent = dir.substr(0, dir.rfind('/'));
    // Renamed out of sight first, so nobody opens a half-removed key.
    std::string doomed = parent + "/.deleted." + std::to_string(getpid()) + "." +
                         std::to_string(deleteCounter.fetch_add(1));
    {
        KeyLock lock(parent);
        if (!lock.ok()) return ErrnoToError(lock.error());
        // The directory moves with everything below it, so the subkeys disappear in the same step.
        // It is the parent's lock that is held, the one RegCreateKeyEx takes to add a key there.
        if (rename(dir.c_str(), doomed.c_str()) != 0) return ErrnoToError(errno);
    }
    // The key is gone for readers once it is renamed, so a failed removal is not reported;
    // ListSubkeys skips what remains because of the leading dot.
    std::error_code ec;
    std::filesystem::remove_all(doomed, ec);
    return ERROR_SUCCESS;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (!ListSubkeys(KeyDir(key), &names)) return ErrnoToError(errno);
    // readdir gives no fixed order, so an index means something only after sorting. Each call
    // lists anew: once the subkey at index 0 is deleted, the former index 1 answers to 0, and a
    // loop that deletes as it goes should keep asking for 0.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
    });
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    *name = names[index];
    return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<RegValue> values;
    LONG rc = ReadValues(KeyDir(key), &values);
    if (rc != ERROR_SUCCESS) return rc;
    // Values are not sorted as subkeys are; the index counts in the order they were read.
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    *name = values[index].name;
    if (type) *type = values[index].type;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (!ValidKey(key)) return ERROR_INVALID_HANDLE;
    // The root is a static object that must not reach delete, so closing it does nothing and it
    // stays usable.
    if (key->isRoot) return ERROR_SUCCESS;
    key->tag = 0;
    delete key;
    return ERROR_SUCCESS;
}

namespace {

std::optional<std::string> GetTyped(const std::string& keyPath, const std::string& name,
                                    DWORD wantedType) {
    std::string data;
    // A missing key, a missing value, another type and a read error all end up as an empty result.
    // A caller that must tell them apart needs RegGetValue.
    if (RegGetValue(keyPath, name, wantedType, &data) != ERROR_SUCCESS) return std::nullopt;
    return data;
}

LONG SetTyped(const std::string& keyPath, const std::string& name, DWORD type,
              const std::string& data) {
    HKEY key;
    // Makes the missing keys along the path as well, so the typed setters need no earlier create.
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueEx(key, name.c_str(), type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

}  // namespace

LONG RegGetValue(const std::string& keyPath, const std::string& name, DWORD wantedType,
                 std::string* data) {
    HKEY key;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), &key);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD type = 0, size = 0;
    // With no buffer this only asks for the type and length, which decide whether the loop runs
    // and how much it allocates first.
    rc = RegQueryValueEx(key, name.c_str(), &type, nullptr, &size);
    // A writer may grow the value between the two reads: ask again with the new size.
    for (int tries = 0; rc == ERROR_SUCCESS && type == wantedType; ++tries) {
        data->assign(size, '\0');
        rc = RegQueryValueEx(key, name.c_str(), &type, data->data(), &size);
        if (rc == ERROR_SUCCESS) {
            data->resize(size);
            break;
        }
        // The failed query has put the length now needed into `size`, and the next round allocates
        // that much. Tries 0, 1 and 2 may go round again; a failure at try 3 keeps ERROR_MORE_DATA
        // and ends the loop, so there are at most four reads with a buffer.
        if (rc == ERROR_MORE_DATA && tries < 3) rc = ERROR_SUCCESS;
    }
    // This also catches a type that a writer changed between the two queries. `*data` may have
    // been overwritten by then, so it counts only on success.
    if (rc == ERROR_SUCCESS && type != wantedType) rc = ERROR_FILE_NOT_FOUND;
    RegCloseKey(key);
    return rc;
}

std::optional<DWORD> RegGetDword(const std::string& keyPath, const std::string& name) {
    auto data = GetTyped(keyPath, name, REG_DWORD);
    if (!data || data->size() != 4) return std::nullopt;
    DWORD v;
    // Copied in this machine's byte order, just as RegSetDword hands the bytes over; memcpy avoids
    // any demand on the string's alignment.
    std::memcpy(&v, data->data(), 4);
    return v;
}

std::optional<std::string> RegGetString(const std::string& keyPath, const std::string& name) {
    auto data = GetTyped(keyPath, name, REG_SZ);
    if (!data) return std::nullopt;
    // Going through c_str() ends the text at the first NUL, which drops a stored terminator: the
    // bytes 'a', 'b', NUL give "ab" with length 2.
    return std::string(data->c_str());
}

std::optional<std::vector<std::string>> RegGetMultiString(const std::string& keyPath,
                                                          const std::string& name) {
    auto data = GetTyped(keyPath, name, REG_MULTI_SZ);
    if (!data) return std::nullopt;
    return RegMultiSzStrings(*data);
}

LONG RegSetDword(const std::string& keyPath, const std::string& name, DWORD value) {
    return SetTyped(keyPath, name, REG_DWORD, std::string(reinterpret_cast<char*>(&value), 4));
}

LONG RegSetString(const std::string& keyPath, const std::string& name, const std::string& value) {
    return SetTyped(keyPath, name, REG_SZ, RegSzData(value));
}

LONG RegSetMultiString(const std::string& keyPath, const std::string& name,
                       const std::vector<std::string>& values) {
    return SetTyped(keyPath, name, REG_MULTI_SZ, RegMultiSzData(values));
}

}  // namespace platform
