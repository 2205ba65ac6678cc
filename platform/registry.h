// The registry store: HKEY_LOCAL_MACHINE as a directory tree (see docs/platform.md).
//
// A key is a directory under the store root ($SENTRYD_REGISTRY, default /etc/sentryd/registry);
// key paths are written as on Windows, with backslashes, and their components compare ignoring
// ASCII case. A key's values live in the file `values` in REGEDIT text form. Writes replace
// that file atomically under an advisory lock.
//
// The calls mirror the Windows ones the code uses, with the same value types, error codes and
// data conventions: a REG_SZ's data includes its terminating NUL, a REG_MULTI_SZ is a list of
// NUL-terminated strings ended by an empty one, a REG_DWORD is 4 bytes in host order.
//
// Thread-safety: every function is thread-safe; an open key handle may be used from one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using DWORD = uint32_t;
using LONG = long;

enum : DWORD { REG_NONE = 0, REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7 };

enum : LONG {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
};

struct RegKeyImpl;
using HKEY = RegKeyImpl*;

// The store root. Never closed.
extern HKEY const HKEY_LOCAL_MACHINE;

// Access list of a key created by RegCreateKeyEx: ordinary keys are 0755/0644, writable by
// their owner; a restricted key is 0700/0600 (secrets, for example a certificate password).
enum class KeyAccess { Ordinary, Restricted };

LONG RegOpenKeyEx(HKEY key, const char* subKey, HKEY* result);
LONG RegCreateKeyEx(HKEY key, const char* subKey, HKEY* result,
                    KeyAccess access = KeyAccess::Ordinary);
// As on Windows: data may be null to learn type and size; a too-small buffer gives
// ERROR_MORE_DATA with *size set to the size needed.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, void* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const void* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Deletes the subkey with everything under it.
LONG RegDeleteKey(HKEY key, const char* subKey);
// Subkey names in creation spelling; ERROR_NO_MORE_ITEMS past the last one.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type);
LONG RegCloseKey(HKEY key);

// Conveniences over the calls above, for C++ callers. keyPath is relative to
// HKEY_LOCAL_MACHINE, for example "Software\\Quorvane\\Socks5\\Server".
// The data of one value of type wantedType: ERROR_SUCCESS with *data set; ERROR_FILE_NOT_FOUND
// when the key or the value is absent or of another type; any other code when the store could
// not be read (no descriptor left, access denied), which callers must not take for "absent".
LONG RegGetValue(const std::string& keyPath, const std::string& name, DWORD wantedType,
                 std::string* data);
std::optional<DWORD> RegGetDword(const std::string& keyPath, const std::string& name);
std::optional<std::string> RegGetString(const std::string& keyPath, const std::string& name);
std::optional<std::vector<std::string>> RegGetMultiString(const std::string& keyPath,
                                                          const std::string& name);
LONG RegSetDword(const std::string& keyPath, const std::string& name, DWORD value);
LONG RegSetString(const std::string& keyPath, const std::string& name, const std::string& value);
LONG RegSetMultiString(const std::string& keyPath, const std::string& name,
                       const std::vector<std::string>& values);

// The store root directory currently in use ($SENTRYD_REGISTRY or the default).
std::string RegistryRoot();

// A short English text for a result code, for messages ("access denied").
std::string RegErrorText(LONG code);

}  // namespace platform
