// The sentryd-reg command line, as a function so that tests drive it without a process.
//
//   list KEY                              subkeys (one per line, ending in a backslash), then
//                                         the values in the store's own text form
//   get KEY NAME                          a dword in decimal, a string as it is, a
//                                         multi-string one string per line, other data as
//                                         hex bytes
//   set KEY NAME dword|sz|multi_sz DATA...  creates the key; a dword in decimal or 0x hex
//   delete KEY [NAME]                     the value, or the key with everything under it
//
// KEY is relative to HKEY_LOCAL_MACHINE with backslashes; a leading "HKEY_LOCAL_MACHINE\"
// or "HKLM\" is accepted. Returns the exit status: 0 on success, 1 with a message on `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace platform {

int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace platform
