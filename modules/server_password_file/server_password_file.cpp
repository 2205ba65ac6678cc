// server_password_file: RFC 1929 username/password authentication against a password file.
//
// File format, one user per line: user:hash[:group,group...]. The hash is a crypt(3) hash
// in modular form ("$y$..." yescrypt, "$6$..." SHA-512, ...); a line whose hash does not
// start with "$" is refused, so a plain password never authenticates anyone. '#' starts a
// comment line; blank lines are skipped. The file is read at init and read again whenever it
// changes (size, modification time or inode), so `sentryd-passwd` takes effect at once.
//
// Rules: a plain user element matches the authenticated name when its realm is "any" or the
// module's realm; a module group ("+name") matches a group of the user's line, unless
// noquery=1 is set.
//
// Thread-safety: the user table is an immutable snapshot replaced under a lock; crypt_rn works
// on per-call state, so any number of connections authenticate at once. (crypt_rn rather than
// crypt_r: sanitizer runtimes intercept crypt_r and cannot reach it in a library that a
// process loads later, as the server loads this module.)
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/common/module_support.h"

namespace {

using modsupport::Logger;

const ModuleMessage kMessages[] = {
    {5000, "Password file: cannot read %s: %m"},
    {5001, "Password file: %s line %d is not a user:hash line; it is ignored"},
    {5002, "Password file: %s is readable by other users"},
    {5003, "Password file: authentication failed for user %s"},
    {5004, "Password file: user %s authenticated"},
    {5005, "Password file: the parameter file= is missing"},
    {5006, "Password file: %s line %d holds no crypt(3) hash; the line is ignored"},
};
const ModuleCatalogue kCatalogue = {kMessages, int(sizeof kMessages / sizeof kMessages[0])};

struct Account {
    std::string hash;
    std::vector<std::string> groups;
};
using AccountTable = std::map<std::string, Account>;

struct FileModule {
    std::string path;
    bool noquery = false;
    uint32_t realmAny = 0;
    uint32_t realm = 0;
    std::string dummyHash;  // checked for unknown users, so that they take as long
    Logger log;

    bool SameSettings(const FileModule& o) const {
        return path == o.path && noquery == o.noquery && realm == o.realm;
    }

    std::mutex lock;  // guards the fields below
    struct stat seen = {};
    bool loaded = false;
    std::shared_ptr<const AccountTable> accounts;
};

// The per-connection user context behind the credentials handler.
struct User {
    const FileModule* module;
    std::string name;
    std::vector<std::string> groups;
};

std::vector<std::string> SplitGroups(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

bool ReadWhole(int fd, std::string* out) {
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, size_t(n));
    }
}

std::shared_ptr<const AccountTable> Parse(const FileModule& m, const std::string& text) {
    auto table = std::make_shared<AccountTable>();
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(pos, end - pos);
        pos = end + 1;
        ++line;
        if (!row.empty() && row.back() == '\r') row.pop_back();
        if (row.empty() || row[0] == '#') continue;
        size_t colon = row.find(':');
        if (colon == 0 || colon == std::string::npos) {
            m.log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_WARNING, 5001, m.path.c_str(), line);
            continue;
        }
        std::string name = row.substr(0, colon);
        std::string rest = row.substr(colon + 1);
        size_t colon2 = rest.find(':');
        Account a;
        a.hash = rest.substr(0, colon2);
        if (colon2 != std::string::npos) a.groups = SplitGroups(rest.substr(colon2 + 1));
        if (a.hash.size() < 2 || a.hash[0] != '$') {
            m.log.Log(MODULE_LOG_SECURITY, MODULE_LOG_ERROR, 5006, m.path.c_str(), line);
            continue;
        }
        (*table)[name] = std::move(a);
    }
    return table;
}

// The current table, read again when the file changed. A file that cannot be read keeps the
// previous table (null before the first successful read).
std::shared_ptr<const AccountTable> Accounts(FileModule& m) {
    std::lock_guard<std::mutex> guard(m.lock);
    int fd = open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        m.log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_ERROR, 5000, m.path.c_str());
        if (fd >= 0) close(fd);
        return m.accounts;
    }
    bool same = m.loaded && st.st_ino == m.seen.st_ino && st.st_dev == m.seen.st_dev &&
                st.st_size == m.seen.st_size && st.st_mtim.tv_sec == m.seen.st_mtim.tv_sec &&
                st.st_mtim.tv_nsec == m.seen.st_mtim.tv_nsec;
    if (!same) {
        std::string text;
        if (ReadWhole(fd, &text)) {
            if (st.st_mode & S_IROTH)
                m.log.Log(MODULE_LOG_SECURITY, MODULE_LOG_WARNING, 5002, m.path.c_str());
            m.accounts = Parse(m, text);
            m.seen = st;
            m.loaded = true;
        } else {
            m.log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_ERROR, 5000, m.path.c_str());
        }
        modsupport::Wipe(text);
    }
    close(fd);
    return m.accounts;
}

bool SameText(const char* a, const std::string& b) {
    size_t n = strlen(a);
    if (n != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// True when the password matches the account's hash. Unknown users are checked against a
// dummy hash, so that the answer takes as long either way.
bool Verify(FileModule& m, const std::string& user, const std::string& password,
            std::vector<std::string>* groups) {
    std::shared_ptr<const AccountTable> accounts = Accounts(m);
    const Account* account = nullptr;
    if (accounts && modsupport::AcceptableUserName(user)) {
        auto it = accounts->find(user);
        if (it != accounts->end()) account = &it->second;
    }
    const std::string& hash = account ? account->hash : m.dummyHash;
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
    bool ok = account != nullptr && result != nullptr && result[0] == '$' && SameText(result, hash);
    explicit_bzero(data.get(), sizeof *data);
    if (ok) *groups = account->groups;
    return ok;
}

int CredentialsHandler(int operation, char* element, void* context) {
    User* u = static_cast<User*>(context);
    if (u == nullptr || element == nullptr) return 0;
    return modsupport::AnswerCredentials(operation, element, u->name, u->groups, u->module->noquery,
                                         u->module->realmAny, u->module->realm);
}

void ReleaseUser(void* context) {
    delete static_cast<User*>(context);
}

int Authenticate(void* context, ModuleIoContext* io, int* /*state*/, double* budget,
                 ModuleCredentials* credentials, int /*command*/, const ModuleServices* s) {
    FileModule* m = static_cast<FileModule*>(context);
    if (m == nullptr || io == nullptr || s == nullptr || credentials == nullptr)
        return MODULE_METHOD_FAILED;
    std::string user, password;
    int rc = modsupport::ReadPasswordRequest(s, io, budget, &user, &password);
    if (rc != MODULE_METHOD_DONE) return rc;
    std::vector<std::string> groups;
    bool ok = Verify(*m, user, password, &groups);
    modsupport::Wipe(password);
    if (!modsupport::SendPasswordStatus(s, io, budget, ok ? 0 : 1)) return MODULE_METHOD_IO_ERROR;
    if (!ok) {
        m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_WARNING, 5003, user.c_str());
        return MODULE_METHOD_FAILED;
    }
    m->log.Log(MODULE_LOG_SECURITY, MODULE_LOG_DEBUG, 5004, user.c_str());
    modsupport::CopyText(credentials->name, user);
    if (credentials->release != nullptr) credentials->release(credentials->moduleContext);
    credentials->moduleContext = new User{m, user, std::move(groups)};
    credentials->handler = CredentialsHandler;
    credentials->release = ReleaseUser;
    return MODULE_METHOD_DONE;
}

void* Init(ModuleParameters* parameters, const ModuleServices* services) {
    auto m = std::make_unique<FileModule>();
    m->log.Open(services, &kCatalogue);
    const char* file = modsupport::Parameter(parameters, "file");
    if (file == nullptr || file[0] == '\0') {
        m->log.Log(MODULE_LOG_SYSTEM, MODULE_LOG_ERROR, 5005);
        return nullptr;
    }
    m->path = file;
    m->noquery = modsupport::IsTrue(modsupport::Parameter(parameters, "noquery"));
    std::string realm = "password";
    if (const char* r = modsupport::Parameter(parameters, "realm"); r != nullptr && r[0] != '\0')
        realm = r;
    for (char& c : realm) c = char(tolower(static_cast<unsigned char>(c)));
    if (services != nullptr && services->realmNumber != nullptr) {
        m->realmAny = services->realmNumber("any");
        m->realm = services->realmNumber(realm.c_str());
    }
    auto& keeper = modsupport::ContextKeeper<FileModule>::Instance();
    if (FileModule* kept = keeper.Find(*m)) return Accounts(*kept) ? kept : nullptr;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        return nullptr;
    auto data = std::make_unique<crypt_data>();
    const char* dummy = crypt_rn("unknown user", setting, data.get(), sizeof *data);
    if (dummy == nullptr || dummy[0] != '$') return nullptr;
    m->dummyHash = dummy;
    if (!Accounts(*m)) return nullptr;  // the file must be readable now
    return keeper.Keep(std::move(m));
}

ModuleDescriptor g_descriptor = {
    MODULE_INTERFACE_VERSION,
    nullptr,
    MODULE_KIND_SERVER_METHOD,
    2,
    "password",
    reinterpret_cast<ModuleHandlerFn>(&Authenticate),
    "Username/password authentication (password file)",
    "server_password_file: checks SOCKS username/password logins (RFC 1929) against a "
    "password file of user:hash lines made with crypt(3). Parameters: file=\"path\", "
    "noquery=1.",
    &Init,
    0,
    0,
};

}  // namespace

extern "C" MODULE_EXPORT ModuleDescriptor* server_password_file_identify(void) {
    return &g_descriptor;
}
