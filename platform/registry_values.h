// The text form of a registry key's `values` file, as pure functions over strings.
//
// One value per line, REGEDIT style:
//   "Port"=dword:00000438                REG_DWORD, 8 hex digits
//   "Configuration File"="/etc/x.conf"   REG_SZ; \\ and \" escape, and the writer also
//                                        escapes CR and LF as \r and \n so a value stays
//                                        on one line
//   "Names"=multi_sz:"first","second"    REG_MULTI_SZ, each string quoted as above
//   "Blob"=hex:01,02                     REG_BINARY
//   "Other"=hex(N):..                    any other type N; hex(1), hex(2) and hex(7) hold
//                                        UTF-16LE text as REGEDIT 5 writes it
//   @="..."                              the unnamed (default) value
// Blank lines and lines starting with ';' are comments. A hex list may continue on the next
// line after a trailing backslash. REGEDIT header lines ("REGEDIT4", "Windows Registry
// Editor ...") and section lines ("[...]") are ignored, so a file exported elsewhere reads.
//
// Data is kept as Windows keeps it: REG_SZ text plus its terminating NUL, REG_MULTI_SZ
// NUL-terminated strings followed by an empty one, REG_DWORD 4 bytes in host order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform {

struct RegValue {
    std::string name;  // empty: the default value
    DWORD type = REG_NONE;
    std::string data;  // raw bytes as described above
};

// Parses a values file. Lines that cannot be read are skipped and counted in *badLines
// (when given); a later line for the same name (ignoring case) replaces the earlier one.
// Never fails and never reads outside `text`, whatever it holds.
std::vector<RegValue> ParseRegValues(std::string_view text, int* badLines = nullptr);

// The file text for `values`, one line per value in the order given.
std::string FormatRegValues(const std::vector<RegValue>& values);

// Data conventions, shared by the store and its callers. A string ends at its first NUL.
std::string RegSzData(std::string_view text);
std::string RegMultiSzData(const std::vector<std::string>& strings);
std::vector<std::string> RegMultiSzStrings(std::string_view data);

// ASCII case-insensitive equality, as key and value names compare.
bool RegNameEqual(std::string_view a, std::string_view b);

}  // namespace platform
