// Field patterns of policy lines: host, port, method, command, user and time fields.
#pragma once

#include <cstdint>
#include <vector>

namespace policy {

// Authentication method or command numbers of one field, in written order. Empty means any;
// the number 255 is kept but never matches.
struct NumberList {
    std::vector<int> numbers;

    bool Any() const { return numbers.empty(); }
    // True when the list is empty or holds n (n != 255).
    bool Allows(int n) const;
    bool operator==(const NumberList&) const = default;
};

using MethodList = NumberList;
using CommandList = NumberList;

}  // namespace policy
