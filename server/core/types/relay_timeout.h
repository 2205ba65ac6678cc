// The relay inactivity time-out: seconds without data from either side after which a relay
// ends. Set by the policy file's `timeout` line (it stays in force until another is read);
// 900 before any. Thread-safe; read by every relay call.
#pragma once

#include <cstdint>

namespace core {

inline constexpr int kDefaultRelayTimeout = 900;

int RelayTimeoutSeconds();
void SetRelayTimeoutSeconds(int seconds);

// Changes each time a policy is put in force, so that a connection that outlives a reconfigure
// (a UDP association) judges what it cached from the old policy anew. Thread-safe.
uint64_t PolicyGeneration();
void AdvancePolicyGeneration();

}  // namespace core
