#include "admin/gui/service_status.h"

#include "platform/service/service.h"

namespace ruleadm {
namespace {

ServiceQuery& Query() {
    static ServiceQuery query;
    return query;
}

// Until the service manager layer is linked here, every service reads as not installed.
bool DefaultQuery(const std::string&) {
    return false;
}

}  // namespace

bool IsServiceRunning(const std::string& serviceName) {
    const ServiceQuery& query = Query();
    return query ? query(serviceName) : DefaultQuery(serviceName);
}

void SetServiceQuery(ServiceQuery query) {
    Query() = std::move(query);
}

}  // namespace ruleadm
