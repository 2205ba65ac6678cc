#include "server/policy/policy.h"

#include <mutex>

#include "server/core/types/relay_timeout.h"

namespace policy {

namespace {

// The published snapshot. The lock covers only the copy of the pointer, never an
// evaluation; a plain mutex rather than atomic<shared_ptr>, whose lock bit the thread
// sanitizer cannot see.
struct Published {
    std::mutex lock;
    std::shared_ptr<const Policy> policy = std::make_shared<const Policy>();
};

Published& Current() {
    static Published current;
    return current;
}

}  // namespace

std::string ProxyServerText(const ProxyServer& server) {
    std::string host = server.inet6                   ? "[" + Inet6Text(server.address6) + "]"
                       : server.address == kNoAddress ? "(unresolved)"
                                                      : DottedText(server.address);
    return host + ":" + std::to_string(server.port);
}

std::shared_ptr<const Policy> CurrentPolicy() {
    Published& p = Current();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.policy;
}

void PublishPolicy(std::shared_ptr<const Policy> policy) {
    if (policy == nullptr) return;
    core::SetRelayTimeoutSeconds(static_cast<int>(policy->timeoutSeconds));
    Published& p = Current();
    std::shared_ptr<const Policy> old;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        old = std::move(p.policy);
        p.policy = std::move(policy);
    }
    core::AdvancePolicyGeneration();
    // `old` is released here, outside the lock: the last holder frees it.
}

}  // namespace policy
