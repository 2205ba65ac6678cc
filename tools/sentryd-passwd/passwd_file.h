// Editing the password file of server_password_file: lines "user:hash[:groups]", '#'
// comments and blank lines kept as they are.
#pragma once

#include <string>

namespace passwd {

// A user name the file can hold: 1-255 bytes, no ':' and no control characters.
bool ValidUserName(const std::string& user);

// A crypt(3) hash of the password with the system's preferred method (yescrypt on Debian).
// Empty when hashing failed.
std::string HashPassword(const std::string& password);

// The file text with USER's hash set: the user's line is replaced in place (its groups kept
// unless `groups` is given), or a line is appended. groups: null keeps, else the new list
// ("" for none).
std::string SetUser(const std::string& text, const std::string& user, const std::string& hash,
                    const std::string* groups);

// Reads the file (a missing file reads as empty), applies SetUser and writes it whole: a
// temporary file in the same directory, mode 0600, fsync, rename. 0, or -1 with *error set.
int UpdateFile(const std::string& path, const std::string& user, const std::string& password,
               const std::string* groups, std::string* error);

}  // namespace passwd
