// Whether a service is running, for the status bar's "SERVER" and "MONITOR" panes.
//
// The shell asks through this one function so that the service manager layer can be swapped
// in one place and tests can fake the answer. A service that cannot be queried counts as not
// running.
#pragma once

#include <functional>
#include <string>

namespace ruleadm {

using ServiceQuery = std::function<bool(const std::string& serviceName)>;

bool IsServiceRunning(const std::string& serviceName);

// Replaces the query (tests); an empty function restores the default.
void SetServiceQuery(ServiceQuery query);

}  // namespace ruleadm
