// The machine's network interfaces, from getifaddrs(3).
//
// This is the interface list both programs use where the design reads the registry's
// adapter list: one entry per interface, in the system's order, with its name, its first
// IPv4 address, its IPv6 addresses and its kind (2 dial-up for point-to-point interfaces, 0
// otherwise). Thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum : int { kInterfaceFixed = 0, kInterfaceDialUp = 2 };

struct NetInterface {
    std::string name;  // at most 15 characters, as on Linux
    bool hasAddress;   // false: no IPv4 address on the interface
    uint32_t address;  // first IPv4 address, network byte order; 0 without one
    int kind;          // kInterfaceFixed or kInterfaceDialUp
    // The IPv6 addresses other than link-local ones, in the system's order: a link-local
    // address serves its own link only, never a route to a destination.
    std::vector<in6_addr> addresses6;
};

// Empty when the list cannot be read (errno set).
std::vector<NetInterface> ListInterfaces();

// Looks one interface up again by name (exact, letter case counts), as route selection does
// for a dial-up interface whose address may have changed. False when there is no such
// interface or it has no IPv4 address now (*result is still filled when it exists).
bool LookupInterface(const std::string& name, NetInterface* result);

}  // namespace platform
