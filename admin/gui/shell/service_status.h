// Whether a service is running, for the status bar's "SERVER" and "MONITOR" panes.
//
// Asked of the service manager layer (platform/service); tests can replace the answer. A
// service that cannot be opened or queried counts as not running.
#pragma once

#include <functional>
#include <string>

namespace ruleadm {

using ServiceQuery = std::function<bool(const std::string& serviceName)>;

bool IsServiceRunning(const std::string& serviceName);

// Replaces the query (tests); an empty function restores the default.
void SetServiceQuery(ServiceQuery query);

}  // namespace ruleadm
