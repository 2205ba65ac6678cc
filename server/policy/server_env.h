// How the running server connects the pure policy code to its own tables and settings:
// method and command names from the handler tables, the evaluation environment of a
// connection, and address conversions between NetAddress and the policy's Address.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/core/types/net_address.h"
#include "server/policy/address.h"
#include "server/policy/evaluator.h"
#include "server/policy/patterns.h"

namespace policy {

// Names of the server-side method table and the command table.
class ServerHandlerNames : public HandlerNames {
  public:
    std::vector<std::pair<int, std::string>> Methods() const override;
    std::vector<std::pair<int, std::string>> Commands() const override;
};

Address FromNetAddress(const NetAddress& address);
NetAddress ToNetAddress(const Address& address);

}  // namespace policy
