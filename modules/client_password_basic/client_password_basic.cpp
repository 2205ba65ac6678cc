// client_password_basic: the server's own login (RFC 1929, method 2) toward an upstream
// SOCKS server that asks for a username and password.
//
// Request: VER 1, ULEN, UNAME, PLEN, PASSWD; reply: VER, STATUS (0 success). The name and
// password come from the module line (username=, password=); both must be 1-255 bytes.
// Thread-safety: the context is read-only after init.
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/module_support.h"

namespace {

// Builds the whole login request once at init and sends those same bytes on each login. Init
// checks the parameters, fills a ClientModule and hands it to the process-wide ContextKeeper,
// which owns it from then on. Login gets that context back, writes the request, reads the two-byte
// reply and turns it into a MODULE_METHOD_* result.
const ModuleMessage kMessages[] = {
    {5100, "Client password: the parameters username= and password= are both required"},
    {5101, "Client password: username and password must each be at most 255 bytes"},
    {5102, "Client password: the upstream server refused user %s (status %d)"},
    {5103, "Client password: the upstream server answered with version %d"},
};
const ModuleCatalogue kCatalogue = {kMessages, int(sizeof kMessages / sizeof kMessages[0])};

struct ClientModule {
    std::string request;  // the whole request, built once
    std::string user;
    modsupport::Logger log;

    // Comparing the request covers both texts, because the length bytes keep them apart: "ab" with
    // "c" and "a" with "bc" give different bytes.
    bool SameSettings(const ClientModule& o) const { return request == o.request; }
};

int Login(void* context, ModuleIoContext* io, int* /*state*/, double* budget,
          ModuleCredentials* /*credentials*/, int /*command*/, const ModuleServices* s) {
    const ClientModule* m = static_cast<const ClientModule*>(context);
    if (m == nullptr || io == nullptr || s == nullptr) return MODULE_METHOD_FAILED;
    if (!modsupport::WriteAll(s, io, budget, m->request.data(), int(m->request.size())))
        return MODULE_METHOD_IO_ERROR;
    uint8_t reply[2];
    // A short read counts as an I/O error, kept distinct from a refusal by the server.
    if (!modsupport::ReadExactly(s, io, budget, reply, 2)) return MODULE_METHOD_IO_ERROR;
    // The version is checked first, since the status byte only has its RFC 1929 meaning in a
    // version 1 reply.
    if (reply[0] != modsupport::kPasswordVersion) {
        m->log.Log(MODULE_LOG_MISC, MODULE_LOG_ERROR, 5103, int(reply[0]));
        return MODULE_METHOD_FAILED;
    }
    if (reply[1] != 0) {
        m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_WARNING, 5102, m->user.c_str(), int(reply[1]));
        return MODULE_METHOD_FAILED;
    }
    return MODULE_METHOD_DONE;
}

void* Init(ModuleParameters* parameters, const ModuleServices* services) {
    auto m = std::make_unique<ClientModule>();
    // Opened before the parameter checks so that their failures can be logged.
    m->log.Open(services, &kCatalogue);
    const char* user = modsupport::Parameter(parameters, "username");
    const char* password = modsupport::Parameter(parameters, "password");
    if (user == nullptr || password == nullptr || user[0] == '\0' || password[0] == '\0') {
        m->log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_ERROR, 5100);
        return nullptr;
    }
    size_t ulen = strlen(user), plen = strlen(password);
    // Each length travels in one byte, so 256 would be sent as 0.
    if (ulen > 255 || plen > 255) {
        m->log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_ERROR, 5101);
        return nullptr;
    }
    m->user = user;
    // For user "bob" and password "pw" the bytes are 1, 3, "bob", 2, "pw": 8 in all, and never
    // more than 513.
    m->request.push_back(char(modsupport::kPasswordVersion));
    m->request.push_back(char(ulen));
    m->request.append(user, ulen);
    m->request.push_back(char(plen));
    m->request.append(password, plen);
    auto& keeper = modsupport::ContextKeeper<ClientModule>::Instance();
    // On a match the new context is freed on return and the keeper's earlier one is used.
    if (ClientModule* kept = keeper.Find(*m)) return kept;
    return keeper.Keep(std::move(m));
}

ModuleDescriptor g_descriptor = {
    MODULE_INTERFACE_VERSION,
    nullptr,
    MODULE_KIND_CLIENT_METHOD,
    2,
    "password",
    reinterpret_cast<ModuleHandlerFn>(&Login),
    "Username/password login to upstream servers",
    "client_password_basic: logs in to an upstream SOCKS server with a username and "
    "password (RFC 1929). Parameters: username=\"name\" password=\"secret\".",
    &Init,
    0,
    0,
};

}  // namespace

extern "C" MODULE_EXPORT ModuleDescriptor* client_password_basic_identify(void) {
    return &g_descriptor;
}
