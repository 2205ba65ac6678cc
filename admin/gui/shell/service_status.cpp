#include "admin/gui/shell/service_status.h"

#include "admin/gui/shell/services_dialog.h"
#include "platform/service/service.h"

namespace ruleadm {
namespace {

ServiceQuery& Query() {
    static ServiceQuery query;
    return query;
}

// A temporary wrapper per service and refresh, as the Services dialog uses.
bool DefaultQuery(const std::string& serviceName) {
    ServiceControl control(serviceName);
    return control.OpenService() && control.QueryState() == platform::SERVICE_RUNNING;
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
