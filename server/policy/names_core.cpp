// The parts of name handling that need no server state: host-name texts and the server
// tables a policy read fills.
#include <cctype>

#include "resources/messages.h"
#include "server/policy/names.h"
#include "server/policy/patterns.h"
#include "server/policy/policy.h"
#include "server/policy/resolver.h"

namespace policy {

namespace {

void Report(MessageSink* sink, Message m) {
    if (sink != nullptr) sink->Report(m);
}

}  // namespace

// A name held in the address is returned as it stands, without a lookup. For a numeric address the
// reverse lookup runs only when reverseDns is set, and a result other than Found falls back to the
// address in text form. An address that is neither a name, IPv4 nor IPv6 gives an empty text.
std::string HostNameOf(const Address& address, bool reverseDns, Resolver& resolver) {
    if (address.IsName()) return address.name;
    std::string name;
    if (address.IsInet6()) {
        if (reverseDns && resolver.HostByAddress6(address.inet6, &name) == Resolver::Result::Found)
            return name;
        return Inet6Text(address.inet6);
    }
    if (!address.IsInet()) return "";
    if (reverseDns && resolver.HostByAddress(address.inet, &name) == Resolver::Result::Found)
        return name;
    return DottedText(address.inet);
}

void AddServerListEntry(ServerTables& tables, const std::string& serverText, uint32_t address,
                        int line, MessageSink* sink) {
    // Set before the entry is examined, so the list counts as existing even when the address turns
    // out to be a duplicate.
    tables.listExists = true;
    std::string_view text = serverText;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    // The name ends at a colon or white space, so "web1:1080" is stored as "web1".
    size_t end = 0;
    while (end < text.size() && text[end] != ':' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
        ++end;
    std::string name(text.substr(0, end));
    auto found = tables.servers.find(address);
    if (found != tables.servers.end()) {
        // The first name given for an address stays. Repeating it is silent; only a different name
        // is reported.
        if (found->second != name)
            Report(sink, MakeMessage(line, msg::kConfigHostAddressClash, name, found->second));
        return;
    }
    tables.servers.emplace(address, name);
    Report(sink, MakeMessage(line, msg::kConfigServerAdded, name));
}

void DefineServerAlias(ServerTables& tables, std::string_view text, int line, MessageSink* sink) {
    auto word = [&text]() {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.remove_prefix(1);
        size_t end = 0;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view w = text.substr(0, end);
        text.remove_prefix(end);
        return w;
    };
    std::string_view alias = word();
    std::string_view server = word();
    if (alias.empty() || server.empty()) return;
    // Decoding follows the split into words, so "%20" puts a space inside the alias instead of
    // ending it. The server word is kept as written.
    std::string decoded = PercentDecode(alias);
    tables.aliases.Insert(std::string(server), decoded);
    Report(sink, MakeMessage(line, msg::kConfigAliasAdded, std::string(server), decoded));
}

}  // namespace policy
