// The relay inactivity time-out: seconds without data from either side after which a relay
// ends. Set by the policy file's `timeout` line (it stays in force until another is read);
// 900 before any. Thread-safe; read by every relay call.
#pragma once

inline constexpr int kDefaultRelayTimeout = 900;

int RelayTimeoutSeconds();
void SetRelayTimeoutSeconds(int seconds);
