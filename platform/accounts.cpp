/*
 * Reads the host name and lists the user and group names, walking each database from its start
 * under one lock.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace platform {

namespace {

std::mutex g_databaseMutex;

// Keeps the first occurrence, so database order survives. The name is copied, as the next getpwent
// or getgrent call may overwrite the entry.
void AddOnce(std::vector<std::string>& names, const char* name) {
    if (name == nullptr || *name == '\0') return;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

std::string LocalMachineName() {
    // The last byte is never handed to gethostname and stays zero, so even a truncated name is
    // terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string host(name);
    const size_t dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
    return host;
}

std::vector<std::string> LocalUserNames() {
    std::vector<std::string> names;
    std::lock_guard lock(g_databaseMutex);
    setpwent();
    while (const passwd* entry = getpwent()) AddOnce(names, entry->pw_name);
    endpwent();
    return names;
}

std::vector<std::string> LocalGroupNames() {
    std::vector<std::string> names;
    std::lock_guard lock(g_databaseMutex);
    setgrent();
    while (const group* entry = getgrent()) AddOnce(names, entry->gr_name);
    endgrent();
    return names;
}

}  // namespace platform
