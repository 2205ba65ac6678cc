// Loading shared libraries (modules) with dlopen, after a check of who could have written
// them.
//
// A library is loaded only from a path with a slash (never searched for), and only when the
// file and the directory holding it are owned by root or by the current user and writable by
// neither group nor others. A symbolic link is followed and both the link's directory and the
// target's are checked. Errors come back as text: the refusal's reason or dlerror()'s.
// Thread-safe (dlopen and dlerror are; the error text is returned, not kept).
#pragma once

#include <string>

namespace platform {

// The ownership and permission check alone. True when `path` may be loaded.
bool CheckLibraryFile(const std::string& path, std::string* error);

// dlopen(RTLD_NOW | RTLD_LOCAL) after CheckLibraryFile. Null on failure with *error set.
void* LoadLibrary(const std::string& path, std::string* error);

// dlsym; null on failure with *error set (a symbol whose value is null counts as missing).
void* FindSymbol(void* library, const char* name, std::string* error);

// dlclose. 0, or -1 with *error set (error may be null).
int FreeLibrary(void* library, std::string* error = nullptr);

}  // namespace platform
