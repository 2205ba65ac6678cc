// How the running server connects the pure policy code to its own tables and settings:
// method and command names from the handler tables, the evaluation environment of a
// connection, and address conversions between NetAddress and the policy's Address.
#pragma once

#include <string>
#include <string_view>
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

Address FromNetAddress(const core::NetAddress& address);
// Copies at most 255 characters and a NUL into a connection's 256-byte text field.
void CopyText(char* text, std::string_view value);
// The text of a connection's 256-byte field (NUL-terminated, or cut at 256).
std::string FieldText(const char* text);
core::NetAddress ToNetAddress(const Address& address);
// An upstream server as the core takes it (family 2 or 10).
core::NetAddress ToNetAddress(const ProxyServer& server);

}  // namespace policy
