#include "server/policy/policy.h"

#include <atomic>

#include "server/core/types/relay_timeout.h"

namespace policy {

namespace {

std::atomic<std::shared_ptr<const Policy>>& Current() {
    static std::atomic<std::shared_ptr<const Policy>> current{std::make_shared<const Policy>()};
    return current;
}

}  // namespace

std::shared_ptr<const Policy> CurrentPolicy() {
    return Current().load();
}

void PublishPolicy(std::shared_ptr<const Policy> policy) {
    if (policy == nullptr) return;
    SetRelayTimeoutSeconds(static_cast<int>(policy->timeoutSeconds));
    Current().store(std::move(policy));
}

}  // namespace policy
