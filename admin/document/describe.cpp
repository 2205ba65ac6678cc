/*
 * Builds a text listing of a policy document in one pass over a const CPolicyDoc. Every entry goes
 * through the local line helper, which appends it to one output string, so the order of the
 * statements is the order of the listing: settings, timeout, logs, aliases, modules, routes,
 * rules, variables and unmatched text. Small helpers give quoted values, alias references and the
 * marker for entries kept verbatim a single form throughout. Index values from the document are
 * range-checked before they pick a word from a table.
 */
#include "admin/document/describe.h"

namespace document {

namespace {

// Adds the quotes without escaping the content; an empty value still shows as a visible pair of
// quotes.
std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Shows name and pattern together, such as "lan" (10.1.), so that a reader need not look the alias
// up. A null pointer gives (none), while an alias with an empty pattern gives any.
std::string AliasRef(const CNetworkAlias* a) {
    if (!a) return "(none)";
    std::string pattern = a->GetPattern();
    return Quote(a->name) + " (" + (pattern.empty() ? "any" : pattern) + ")";
}

// The leading blank belongs to the marker, so callers append the result directly and other entries
// get no trailing blank.
std::string Kept(const CPolicyEntry& e) {
    return e.IsVerbatim() ? " [kept as written]" : "";
}

// Indexed by CNetworkAlias::kind, so the order here must match the values of the kind constants.
const char* kKindNames[] = {"host", "domain", "range", "subnet"};

}  // namespace

std::string DescribeDocument(const CPolicyDoc& doc) {
    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    auto log = [&](const char* name, const LogSettings& l) {
        // Each destination brings its own leading comma and substr(1) below drops the first one:
        // ",system,zlog" is printed as "system,zlog". With no destination the string is empty and
        // "none" is printed instead.
        std::string dest;
        if (l.toEventLog) dest += ",system";
        if (l.toLoggingTool) dest += ",zlog";
        if (l.toFile) dest += ",file=" + Quote(l.file);
        line(std::string("logging ") + name +
             ": level=" + kLevelWords[l.level >= 0 && l.level < 8 ? l.level : 1] +
             " destinations=" + (dest.empty() ? "none" : dest.substr(1)));
    };
    line("settings: port=" + std::to_string(doc.socksPort) + " max-connections=" +
         std::to_string(doc.maxConnections) + " permissive=" + (doc.permissive ? "on" : "off") +
         " identd=" + (doc.useIdentd ? "on" : "off") +
         " reverse-lookup=" + (doc.reverseLookup ? "on" : "off") +
         " udp-from-anyone=" + (doc.recvFromAnyone ? "on" : "off") +
         " udp-bind=" + (doc.handleUdpBind ? "on" : "off") + " ipv6=" + (doc.ipv6 ? "on" : "off") +
         " audit-root=" + (doc.auditRootSet ? Quote(doc.auditRoot) : "(unset)"));
    // A unit outside 0 to 5 falls back to word 1, which keeps the table access in bounds.
    line("timeout: " + std::to_string(doc.timeout.value) + " " +
         kUnitWords[doc.timeout.unit >= 0 && doc.timeout.unit < 6 ? doc.timeout.unit : 1] +
         Kept(doc.timeout));
    log("system", doc.systemLog);
    log("security", doc.securityLog);
    log("misc", doc.miscLog);
    for (const auto& g : doc.groupAliases)
        line("group alias " + Quote(g->name) + ": description=" + Quote(g->description) +
             " members=" + Quote(g->members) + Kept(*g));
    for (const auto& a : doc.networkAliases)
        line("network alias " + Quote(a->name) + ": kind=" +
             kKindNames[a->kind >= 0 && a->kind < 4 ? a->kind : 0] + " host=" + Quote(a->hostName) +
             " address=" + Quote(a->address) + " second=" + Quote(a->secondAddress) +
             (doc.IsBuiltIn(a.get()) ? " [built-in]" : "") + Kept(*a));
    for (const auto& s : doc.serverAliases)
        line("server alias " + Quote(s->name) + ": host=" + Quote(s->host) + " port=" +
             std::to_string(s->port) + " version=" + (s->version5 ? "5" : "4") + Kept(*s));
    for (const auto& t : doc.timeAliases) {
        // Reuses the text from Render: its last character is dropped and printing starts after the
        // first blank at index 11 or later. If there is no such blank, npos + 1 wraps to 0 and the
        // whole text is shown.
        std::string line1 = t->Render();
        line1.pop_back();
        line("time alias " + Quote(t->name) + ": " + line1.substr(line1.find(' ', 11) + 1) +
             Kept(*t));
    }
    for (const auto& m : doc.modules)
        line("module " + Quote(m->name) + ": file=" + Quote(m->file) +
             " parameters=" + Quote(m->parameters) + " method=" + Quote(m->methodName) + Kept(*m));
    for (const auto& r : doc.routes)
        line("route: destination=" + AliasRef(r->destination) + " ports=" + Quote(r->ports) +
             " interface=" + Quote(r->interfaceName) + Kept(*r));
    for (const auto& f : doc.filterRules)
        line("filter " + Quote(f->filterName) + ": methods=" + Quote(f->methods) +
             " commands=" + Quote(f->commands) + " source=" + AliasRef(f->source) +
             " destination=" + AliasRef(f->destination) + " source-ports=" + Quote(f->sourcePorts) +
             " destination-ports=" + Quote(f->destinationPorts) + " users=" + Quote(f->users) +
             " times=" + Quote(f->times) + Kept(*f));
    for (const auto& c : doc.proxyChains)
        line("proxy chain " + c->Keyword() + ": destination=" + AliasRef(c->destination) +
             " ports=" + Quote(c->ports) + " server=" +
             (c->server ? Quote(c->server->name) : std::string("(direct)")) + Kept(*c));
    // Bans and authentication rules share one list; a ban is printed without a methods field.
    for (const auto& a : doc.authRules)
        line(std::string(a->ban ? "ban" : "auth") + ": source=" + AliasRef(a->source) + " ports=" +
             Quote(a->ports) + (a->ban ? "" : " methods=" + Quote(a->methods)) + Kept(*a));
    for (const auto& r : doc.accessRules)
        line(std::string(r->action ? "deny" : "permit") + ": methods=" + Quote(r->methods) +
             " commands=" + Quote(r->commands) + " source=" + AliasRef(r->source) +
             " destination=" + AliasRef(r->destination) + " source-ports=" + Quote(r->sourcePorts) +
             " destination-ports=" + Quote(r->destinationPorts) + " users=" + Quote(r->users) +
             " times=" + Quote(r->times) + Kept(*r));
    for (const auto& v : doc.variables) line("variable " + v->name + ": value=" + Quote(v->value));
    for (const auto& u : doc.unmatchedLines) line("unmatched: " + Quote(u->text));
    return out;
}

}  // namespace document
