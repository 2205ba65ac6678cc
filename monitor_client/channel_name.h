// Where the monitor socket is named: the registry value both the server (writer) and every
// reader (sentryd-monitor, ruleadm's traffic window) read.
#pragma once

namespace monitor {

inline constexpr const char* kMonitorKey = "Software\\Quorvane\\Socks5\\Traffic Monitor";
inline constexpr const char* kPipeNameValue = "NamedPipe File";

}  // namespace monitor
