/*
 * Loads shared libraries after checking the owner, mode and type of the file and of the
 * directories involved, and wraps symbol lookup and unloading. LoadLibrary runs the check first
 * and calls dlopen only when it passes. Failures are turned into text at once, because dlerror
 * gives each error only one time.
 */
#include "platform/dynload.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// "/a/b.so" gives "/a"; "/b.so" gives "/", where cutting at the slash would leave an empty string.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Owned by root or us, and not writable by group or others.
bool Trusted(const std::string& path, bool wantDirectory, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (wantDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *error = path + (wantDirectory ? ": not a directory" : ": not a regular file");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *error = path + ": owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = path + ": writable by group or others";
        return false;
    }
    return true;
}

}  // namespace

bool CheckLibraryFile(const std::string& path, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // dlopen searches the library directories for a name without a slash, so the file checked here
    // might not be the one loaded.
    if (path.find('/') == std::string::npos) {
        *error = path + ": a library is loaded by path only";
        return false;
    }
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string target(real);
    // If /opt/a/m.so links to /usr/lib/m.so.1, the checks cover /opt/a, then /usr/lib, then the
    // target file.
    if (!Trusted(DirectoryOf(path), true, error)) return false;
    if (!Trusted(DirectoryOf(target), true, error)) return false;
    return Trusted(target, false, error);
}

void* LoadLibrary(const std::string& path, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (!CheckLibraryFile(path, error)) return nullptr;
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        *error = text ? text : path + ": cannot be loaded";
    }
    return library;
}

void* FindSymbol(void* library, const char* name, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    dlerror();  // clear a stale error
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        // dlsym may return null without an error when the symbol's value is null; dlerror then
        // returns null and the fallback text is used.
        const char* text = dlerror();
        *error = text ? text : std::string(name) + ": symbol has no value";
    }
    return symbol;
}

int FreeLibrary(void* library, std::string* error) {
    if (dlclose(library) != 0) {
        const char* text = dlerror();
        if (error) *error = text ? text : "dlclose failed";
        return -1;
    }
    return 0;
}

}  // namespace platform
