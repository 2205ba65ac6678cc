// The tool's own window settings, kept as REG_DWORD values in the registry store under
// HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\Socks5\ruleadm.
#pragma once

#include <cstdint>
#include <string>

namespace ruleadm {

// "Not stored": the window goes where the window system puts it.
inline constexpr int32_t kUseDefault = INT32_MIN;

inline constexpr const char* kSettingsKey = "SOFTWARE\\Quorvane\\Socks5\\ruleadm";
inline constexpr const char* kServerKey = "Software\\Quorvane\\Socks5\\Server";

struct AdminSettings {
    int32_t adminX = kUseDefault;
    int32_t adminY = kUseDefault;
    uint32_t policyVisible = 0;
    int32_t policyX = kUseDefault;
    int32_t policyY = kUseDefault;
    int32_t policyDx = kUseDefault;
    int32_t policyDy = kUseDefault;
    uint32_t statusUpdateTime = 5000;  // milliseconds; read, never written
};

// Reads every value; pairs are read together (one missing value makes both "not stored"),
// and a key that cannot be opened leaves every default.
AdminSettings ReadAdminSettings();

// Writes "Policy Visible", "Admin x/y", "Policy x/y", "Policy dx/dy". Returns false, silently
// for the user, when the key cannot be created.
bool SaveAdminSettings(const AdminSettings& settings);

// "Configuration File" under the server key, empty when absent.
std::string ReadConfigurationFile();

}  // namespace ruleadm
