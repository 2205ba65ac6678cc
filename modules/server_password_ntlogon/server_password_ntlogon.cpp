// server_password_ntlogon: RFC 1929 username/password authentication against the system's
// accounts through PAM, the Linux counterpart of a logon to the machine or its domain.
//
// Scope (parameters):
//   (none)          only accounts of this machine: the name must be in /etc/passwd;
//   global=1        any account PAM accepts (directory accounts through NSS/PAM included);
//   userspecified=1 with global: the user may write "domain\user", passed to PAM as written;
//                   without it a name holding a domain ("\" or "@") is refused;
//   noquery=1       module groups ("+name") in rules never match;
//   service=NAME    PAM service (default "sentryd"; without /etc/pam.d/sentryd PAM uses
//                   "other").
// The login must pass pam_authenticate and pam_acct_mgmt (expired or locked accounts fail).
//
// Rules: a plain element matches the login name in realm "any" or in the user's realm (the
// domain the user wrote, else this machine's short host name, both lower case); a module
// group matches a system group of the account (getgrouplist), looked up when the login
// succeeds.
//
// Thread-safety: one PAM handle per login; the context is read-only after init.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/module_support.h"

namespace {

const ModuleMessage kMessages[] = {
    {5200, "NT logon: authentication failed for user %s: %s"},
    {5201, "NT logon: user %s authenticated"},
    {5202, "NT logon: user name %s refused: %s"},
};
const ModuleCatalogue kCatalogue = {kMessages, int(sizeof kMessages / sizeof kMessages[0])};

struct LogonModule {
    bool global = false;
    bool userSpecified = false;
    bool noquery = false;
    std::string service = "sentryd";
    std::string localRealm;
    uint32_t realmAny = 0;
    const ModuleServices* services = nullptr;
    modsupport::Logger log;

    bool SameSettings(const LogonModule& o) const {
        return global == o.global && userSpecified == o.userSpecified && noquery == o.noquery &&
               service == o.service && localRealm == o.localRealm;
    }
};

struct User {
    const LogonModule* module;
    std::string name;
    uint32_t realm;
    std::vector<std::string> groups;
};

std::string LowerCase(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool InLocalPasswd(const std::string& name) {
    FILE* f = fopen("/etc/passwd", "re");
    if (f == nullptr) return false;
    bool found = false;
    char* line = nullptr;
    size_t size = 0;
    while (!found && getline(&line, &size, f) > 0) {
        size_t n = name.size();
        found = strncmp(line, name.c_str(), n) == 0 && line[n] == ':';
    }
    free(line);
    fclose(f);
    return found;
}

// System groups of an account, by name.
std::vector<std::string> GroupsOf(const std::string& name) {
    std::vector<std::string> out;
    std::vector<char> buffer(16384);
    struct passwd pw, *pwp = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &pwp) != 0 || pwp == nullptr)
        return out;
    int count = 64;
    std::vector<gid_t> gids(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), pw.pw_gid, gids.data(), &count) < 0) {
        gids.resize(size_t(count));
        if (getgrouplist(name.c_str(), pw.pw_gid, gids.data(), &count) < 0) return out;
    }
    gids.resize(size_t(count));
    std::vector<char> gbuffer(65536);
    for (gid_t gid : gids) {
        struct group gr, *grp = nullptr;
        if (getgrgid_r(gid, &gr, gbuffer.data(), gbuffer.size(), &grp) == 0 && grp != nullptr)
            out.emplace_back(gr.gr_name);
    }
    return out;
}

struct Conversation {
    const std::string* user;
    const std::string* password;
};

int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
    const Conversation* c = static_cast<const Conversation*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* r = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (r == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const std::string* answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answer = c->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                answer = c->user;
                break;
            default:  // information and error texts: nothing to answer
                break;
        }
        if (answer != nullptr) {
            r[i].resp = strdup(answer->c_str());
            if (r[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) {
                    if (r[j].resp) explicit_bzero(r[j].resp, strlen(r[j].resp));
                    free(r[j].resp);
                }
                free(r);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = r;
    return PAM_SUCCESS;
}

// Why a name may not be handed to PAM, or null.
const char* Refusal(const LogonModule& m, const std::string& name) {
    if (!modsupport::AcceptableUserName(name)) return "not a valid user name";
    if (name[0] == '-') return "not a valid user name";
    bool domain = name.find('\\') != std::string::npos || name.find('@') != std::string::npos;
    if (domain && !(m.global && m.userSpecified)) return "a domain may not be given";
    if (!m.global && !InLocalPasswd(name)) return "not an account of this machine";
    return nullptr;
}

// The peer's dotted address, for PAM_RHOST.
std::string PeerAddress(int socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
        else if (ss.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text,
                      sizeof text);
    }
    return text;
}

// 0 when PAM accepts the login, else the PAM error text in *why.
int PamLogin(const LogonModule& m, const std::string& user, const std::string& password,
             const std::string& rhost, std::string* why) {
    Conversation c{&user, &password};
    struct pam_conv conv = {Converse, &c};
    pam_handle_t* h = nullptr;
    int rc = pam_start(m.service.c_str(), user.c_str(), &conv, &h);
    if (rc == PAM_SUCCESS && !rhost.empty()) pam_set_item(h, PAM_RHOST, rhost.c_str());
    if (rc == PAM_SUCCESS) rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) *why = pam_strerror(h, rc);
    if (h != nullptr) pam_end(h, rc);
    return rc == PAM_SUCCESS ? 0 : -1;
}

int CredentialsHandler(int operation, char* element, void* context) {
    User* u = static_cast<User*>(context);
    if (u == nullptr || element == nullptr) return 0;
    return modsupport::AnswerCredentials(operation, element, u->name, u->groups, u->module->noquery,
                                         u->module->realmAny, u->realm);
}

void ReleaseUser(void* context) {
    delete static_cast<User*>(context);
}

int Authenticate(void* context, ModuleIoContext* io, int* /*state*/, double* budget,
                 ModuleCredentials* credentials, int /*command*/, const ModuleServices* s) {
    const LogonModule* m = static_cast<const LogonModule*>(context);
    if (m == nullptr || io == nullptr || s == nullptr || credentials == nullptr)
        return MODULE_METHOD_FAILED;
    std::string user, password;
    int rc = modsupport::ReadPasswordRequest(s, io, budget, &user, &password);
    if (rc != MODULE_METHOD_DONE) return rc;

    std::string why;
    const char* refusal = Refusal(*m, user);
    bool ok = false;
    if (refusal != nullptr) {
        m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_WARNING, 5202, user.c_str(), refusal);
    } else {
        ok = PamLogin(*m, user, password, PeerAddress(io->socket), &why) == 0;
        if (!ok)
            m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_WARNING, 5200, user.c_str(), why.c_str());
    }
    modsupport::Wipe(password);
    if (!modsupport::SendPasswordStatus(s, io, budget, ok ? 0 : 1)) return MODULE_METHOD_IO_ERROR;
    if (!ok) return MODULE_METHOD_FAILED;
    m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_DEBUG, 5201, user.c_str());

    auto u = std::make_unique<User>();
    u->module = m;
    u->name = user;
    std::string realm = m->localRealm;
    if (size_t slash = user.find('\\'); slash != std::string::npos)
        realm = LowerCase(user.substr(0, slash));
    u->realm =
        m->services && m->services->realmNumber ? m->services->realmNumber(realm.c_str()) : 0;
    u->groups = GroupsOf(user);  // the account as NSS names it, domain included
    modsupport::CopyText(credentials->name, user);
    if (credentials->release != nullptr) credentials->release(credentials->moduleContext);
    credentials->moduleContext = u.release();
    credentials->handler = CredentialsHandler;
    credentials->release = ReleaseUser;
    return MODULE_METHOD_DONE;
}

void* Init(ModuleParameters* parameters, const ModuleServices* services) {
    auto m = std::make_unique<LogonModule>();
    m->services = services;
    m->log.Open(services, &kCatalogue);
    m->global = modsupport::IsTrue(modsupport::Parameter(parameters, "global"));
    m->userSpecified = modsupport::IsTrue(modsupport::Parameter(parameters, "userspecified"));
    m->noquery = modsupport::IsTrue(modsupport::Parameter(parameters, "noquery"));
    if (const char* v = modsupport::Parameter(parameters, "service");
        v != nullptr && v[0] != '\0') {
        if (strchr(v, '/') != nullptr) return nullptr;  // a service name, never a path
        m->service = v;
    }
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string realm = host;
    realm = LowerCase(realm.substr(0, realm.find('.')));
    m->localRealm = realm.empty() ? "localhost" : realm;
    if (services != nullptr && services->realmNumber != nullptr)
        m->realmAny = services->realmNumber("any");
    auto& keeper = modsupport::ContextKeeper<LogonModule>::Instance();
    if (LogonModule* kept = keeper.Find(*m)) return kept;
    return keeper.Keep(std::move(m));
}

ModuleDescriptor g_descriptor = {
    MODULE_INTERFACE_VERSION,
    nullptr,
    MODULE_KIND_SERVER_METHOD,
    2,
    "password",
    reinterpret_cast<ModuleHandlerFn>(&Authenticate),
    "Username/password authentication (system accounts)",
    "server_password_ntlogon: checks SOCKS username/password logins (RFC 1929) against the "
    "system's accounts through PAM. Parameters: global=1, userspecified=1, noquery=1.",
    &Init,
    0,
    0,
};

}  // namespace

extern "C" MODULE_EXPORT ModuleDescriptor* server_password_ntlogon_identify(void) {
    return &g_descriptor;
}
