/*
 * Reads and writes the tool's window settings in the registry store, and reads the server's
 * configuration file path from a separate key. Signed positions are stored as unsigned values and
 * cast back on reading. An absent value falls back to a default or an empty string.
 */
#include "admin/gui/shell/settings.h"

#include <optional>

#include "platform/registry.h"

namespace ruleadm {
namespace {

// Takes both values or neither, so a window never mixes a stored and a default coordinate. The
// cast restores negative numbers: -8 is stored as 0xFFFFFFF8 and reads back as -8.
void ReadPair(const char* first, const char* second, int32_t* a, int32_t* b) {
    const auto x = platform::RegGetDword(kSettingsKey, first);
    const auto y = platform::RegGetDword(kSettingsKey, second);
    if (x && y) {
        *a = static_cast<int32_t>(*x);
        *b = static_cast<int32_t>(*y);
    } else {
        *a = kUseDefault;
        *b = kUseDefault;
    }
}

}  // namespace

AdminSettings ReadAdminSettings() {
    AdminSettings s;
    ReadPair("Admin x", "Admin y", &s.adminX, &s.adminY);
    ReadPair("Policy x", "Policy y", &s.policyX, &s.policyY);
    ReadPair("Policy dx", "Policy dy", &s.policyDx, &s.policyDy);
    s.policyVisible = platform::RegGetDword(kSettingsKey, "Policy Visible").value_or(0);
    s.statusUpdateTime = platform::RegGetDword(kSettingsKey, "Status Update Time").value_or(5000);
    // A zero period would make the status timer spin.
    if (s.statusUpdateTime == 0) s.statusUpdateTime = 5000;
    return s;
}

bool SaveAdminSettings(const AdminSettings& s) {
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kSettingsKey, &key) !=
        platform::ERROR_SUCCESS)
        return false;
    const auto put = [key](const char* name, uint32_t value) {
        platform::RegSetValueEx(key, name, platform::REG_DWORD, &value, sizeof value);
    };
    put("Policy Visible", s.policyVisible);
    // A position still at kUseDefault is written as 0x80000000, which ReadPair() turns back into
    // kUseDefault.
    put("Admin x", static_cast<uint32_t>(s.adminX));
    put("Admin y", static_cast<uint32_t>(s.adminY));
    put("Policy x", static_cast<uint32_t>(s.policyX));
    put("Policy y", static_cast<uint32_t>(s.policyY));
    put("Policy dx", static_cast<uint32_t>(s.policyDx));
    put("Policy dy", static_cast<uint32_t>(s.policyDy));
    platform::RegCloseKey(key);
    return true;
}

std::string ReadConfigurationFile() {
    return platform::RegGetString(kServerKey, "Configuration File").value_or(std::string());
}

}  // namespace ruleadm
