// The local account database standing in for the machine's NT accounts: this host's name and
// the user and group names of the system's passwd and group databases (getpwent, getgrent).
//
// Thread-safety: every function is thread-safe (the enumerations share one lock, because the
// database cursor of getpwent and getgrent is process-wide).
#pragma once

#include <string>
#include <vector>

namespace platform {

// This host's name as gethostname gives it, up to the first "." (empty on failure).
std::string LocalMachineName();

// Every user name and every group name of the local databases, in database order, without
// duplicates (several sources may list one name).
std::vector<std::string> LocalUserNames();
std::vector<std::string> LocalGroupNames();

}  // namespace platform
