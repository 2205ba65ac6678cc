// ConnectionInfo: the record of one connection, created zeroed on the heap by the pipeline and
// passed by address to every stage, to rule evaluation, name resolution, accounting and the
// monitor. Thread-compatible: one thread at a time touches it. A pointer to it is valid for
// the call it is passed to: while a tunnel is parked in a relay loop the record is kept in a
// compact form, and the monitor update and the clean-up see it expanded at another address.
//
// Every text field is NUL-terminated and holds at most 255 characters. Client-chosen texts
// (user id, requested name, reverse-lookup names) are stored as received; whoever logs them
// passes them as %s arguments, never as a format.
#pragma once

#include <cstdint>
#include <ctime>

#include "server/core/types/net_address.h"

namespace core {

inline constexpr int kTextSize = 256;
inline constexpr int kMaxProxyCandidates = 16;

// Credentials handler of an authentication method: called once after the method finished as
// handler(3, userName, moduleContext); writes (at most 255 characters and a NUL into the
// 256-byte userName) the user the connection is accounted to.
using CredentialsHandler = int (*)(int operation, char* userName, void* moduleContext);
inline constexpr int kCredentialsUserName = 3;

// While user fields are matched the same handler is called as handler(2, element) for a
// plain user element and handler(1, element) for a module group ("+name"), the second
// argument then pointing to this record (cast to char*); non-zero means the element matches.
// Modules see it as ModuleUserElement (sentryd/module.h).
inline constexpr int kCredentialsGroup = 1;
inline constexpr int kCredentialsUser = 2;
struct CredentialsElement {
    uint32_t realm;        // realm number (RealmNumber)
    uint32_t kind;         // 0 plain name, 2 module group
    char name[kTextSize];  // NUL-terminated
};

// Release of a method's per-connection user context, called at clean-up with moduleContext.
using UserContextRelease = void (*)(void* moduleContext);

// What an authentication method establishes. The method handler receives only this record,
// so the user-context release travels in it.
struct Credentials {
    char name[kTextSize];  // the name the method established, or the version-4 user id
    void* moduleContext;
    CredentialsHandler handler;  // or null: `name` is copied into the user name
    UserContextRelease release;  // or null
};

struct ConnectionInfo {
    char clientHost[kTextSize];     // client's host name; empty until filled
    char destHost[kTextSize];       // destination's host name (or dotted address)
    char requestedName[kTextSize];  // the name the client asked for, if it asked by name
    char nextProxyName[kTextSize];  // host name of the upstream proxy in use
    char userName[kTextSize];       // user the connection is accounted to
    Credentials credentials;
    char destService[kTextSize];    // destination port as service name or decimal
    char clientService[kTextSize];  // client port as service name or decimal
    uint8_t nextProxyVersion;       // 0 direct, 4 or 5
    uint8_t nextProxyFlags;         // flags byte toward/from the upstream proxy
    uint8_t version;                // SOCKS version of the request (4 or 5)
    uint8_t command;                // 1 connect, 2 bind, 3 UDP, 128 ping, 129 traceroute...
    uint8_t requestFlags;           // third byte of a version-5 request
    uint8_t authMethod;             // chosen method; 255 when none was acceptable
    uint16_t useClientPort;         // UDP: port the out sockets bind to (network order), or 0
    uint32_t startTime;             // seconds since 1970-01-01 UTC
    NetAddress clientAddress;       // peer of the client socket
    NetAddress destAddress;         // as requested; after resolution the resolved address
    NetAddress resolvedDest;        // 255.255.255.255 when the requested name did not resolve
    NetAddress localAddress;        // server's end of the client socket
    NetAddress outboundAddress;     // server's end toward the destination
    NetAddress nextProxyAddress;    // upstream proxy in use
    uint64_t bytesIn;               // destination side -> client
    uint64_t bytesOut;              // client -> destination side
    NetAddress proxyCandidates[kMaxProxyCandidates];  // from SelectProxy; first preferred
    int proxyCandidateCount;
    struct tm startLocal;  // local-time breakdown of startTime
    // 1 when credentials.name is a version-4 user id that no authentication method checked:
    // it is kept for accounting, the logs, the monitor and version-4 upstreams, but it is what
    // the client says, so user fields of rules do not match it (unless the site trusts such
    // ids, `set SOCKS5_TRUST_SOCKS4_USERID`).
    uint8_t userIdClaimed;
};

}  // namespace core
