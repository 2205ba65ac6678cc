// The tool's own small network component: asking a SOCKS server which protocol version it
// speaks (the Edit SOCKS Server dialog's Detect Version) and turning a host name into an
// address or an address into a host name (the network alias editor's Lookup).
//
// Plain C++ over POSIX sockets, no Qt, so the exchanges can be tested against real servers
// without a window. Every call blocks until it is done; the dialogs run them off the GUI
// thread through RunNetworkOperation (socks_probe_ui.h). Each operation returns true on
// success, or false with its code left in LastNetError(), which is per thread so that an
// operation on a worker thread reports to that thread.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "resources/string_ids.h"

namespace ruleadm::net {

// Error codes of the operations; the callers show them as the string NetErrorMessageId gives.
// The socket library needs no loading or start-up here, so -1 .. -4 never
// occur; they keep their meaning for the messages.
enum NetError : int16_t {
    kNetOk = 0,
    kNoLibrary = -1,
    kNoFunctions = -2,
    kStartupFailed = -3,
    kWrongVersion = -4,
    kNoConnection = -5,   // the TCP connection to the server cannot be made
    kNoSocksAnswer = -6,  // the server gave no acceptable SOCKS answer
    kHostNotFound = -7,   // the host name or address cannot be resolved
    kBadArgument = -8,    // a required argument is missing, or no socket can be created
};

// Connect attempts give up after this long (the system's own limit runs to minutes).
inline constexpr int kConnectTimeoutMs = 10000;
// Longest host name a lookup returns; a longer one is refused as not found.
inline constexpr size_t kMaxHostText = 255;

// Splits a host field as people write servers: "::1" or "[::1]" is the address ::1 without a
// port; "[::1]:1080" and "10.0.0.1:1080" carry a port, which goes to *port (1 .. 65535, else
// the text is refused). Other text is a host as it is. False for text that opens a bracket it
// does not close, or closes it before anything but ":port".
bool SplitEndpoint(const std::string& text, std::string* host, int* port);

// True and 4 or 5 in *version. `host` is an IPv4 or IPv6 address or a name (each of its
// addresses is tried in the resolver's order until one connects), in any form SplitEndpoint
// takes; a port in it wins over `port`, 1 .. 65535. A version 4 probe runs first on one
// connection; only when it is positive does a second connection probe version 5.
bool DetectSocksVersion(const std::string& host, int port, int* version);
// True and the text of the name's first address: IPv4 when it has one (the address fields
// held IPv4 alone before), else IPv6, so that a name with only AAAA records resolves too.
bool LookupAddress(const std::string& name, std::string* address);
// True and the host name an IPv4 or IPv6 address resolves back to.
bool LookupHostName(const std::string& address, std::string* name);
// The code of this thread's last operation (0 after a success).
int LastNetError();
// The message for a code: str::kNetLibraryMissing .. str::kNetBadHostOrPort for -1 .. -8, else
// str::kNetUnknownError.
str::Id NetErrorMessageId(int code);

// --- The exchange, for tests ----------------------------------------------------------------

inline constexpr size_t kProbeRequestSize = 40;
inline constexpr size_t kProbeReplySize = 80;

// The 40-byte request sent one byte at a time: version 4 gives 4, 1, 0, 7 and zeros (a
// connect to port 7 at 0.0.0.0 with an empty user name); version 5 gives 5 and zeros (a
// greeting that offers no methods).
std::array<uint8_t, kProbeRequestSize> ProbeRequest(int version);
// Whether a reply (the zero-padded reply buffer) is a SOCKS answer of that version. Version 4:
// the first byte is 4, or the bytes are 0, 90, or the second byte is 91. Version 5: 5, 255.
bool JudgeReply(int version, const std::array<uint8_t, kProbeReplySize>& reply);
// Probes one version on a connected socket: the request goes out a byte at a time with a
// check for an answer after each byte (1 second in every eighth of 40 passes, else none), so
// it ends within about five seconds. The socket is left open.
bool ProbeVersion(int fd, int version);

}  // namespace ruleadm::net
