// Helpers the shipped modules share. Everything goes through the services table the server
// hands to init; nothing here links against the server.
#pragma once

#include <sentryd/module.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modsupport {

// A parameter value that means "on": "1", "on", "yes" or "true", ignoring case.
inline bool IsTrue(const char* value) {
    return value != nullptr && (strcmp(value, "1") == 0 || strcasecmp(value, "on") == 0 ||
                                strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0);
}

inline const char* Parameter(ModuleParameters* p, const char* key) {
    return p != nullptr && p->lookup != nullptr ? p->lookup(key, p->table) : nullptr;
}

// Overwrites a secret before its memory is released.
inline void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

// Logging through the server's library with the module's own catalogue.
class Logger {
  public:
    void Open(const ModuleServices* services, const ModuleCatalogue* catalogue) {
        services_ = services;
        if (handle_ == 0 && services != nullptr && services->logOpen != nullptr)
            handle_ = services->logOpen(catalogue);
    }
    template <typename... A>
    void Log(int category, int level, int id, A... args) const {
        if (handle_ != 0 && services_->logUpdate != nullptr)
            services_->logUpdate(handle_, category, level, id, args...);
    }

  private:
    const ModuleServices* services_ = nullptr;
    uint32_t handle_ = 0;
};

// RFC 1929 (username/password, method 2) on one socket, with the method's time budget.
constexpr uint8_t kPasswordVersion = 1;
constexpr int kIoOptions = MODULE_IO_ALL | MODULE_IO_BUDGET | MODULE_IO_RESTART;

inline bool ReadExactly(const ModuleServices* s, ModuleIoContext* io, double* budget, void* out,
                        int n) {
    return n == 0 || s->recv(io->socket, io, out, n, 0, kIoOptions, budget) == n;
}

inline bool WriteAll(const ModuleServices* s, ModuleIoContext* io, double* budget, const void* data,
                     int n) {
    return s->send(io->socket, io, data, n, kIoOptions, budget) == n;
}

// The client's request: VER(1) ULEN(1) UNAME(ULEN) PLEN(1) PASSWD(PLEN). Returns
// MODULE_METHOD_DONE with both texts, MODULE_METHOD_IO_ERROR when the socket failed, and
// MODULE_METHOD_FAILED for another sub-negotiation version.
inline int ReadPasswordRequest(const ModuleServices* s, ModuleIoContext* io, double* budget,
                               std::string* user, std::string* password) {
    uint8_t head[2];
    if (!ReadExactly(s, io, budget, head, 2)) return MODULE_METHOD_IO_ERROR;
    if (head[0] != kPasswordVersion) return MODULE_METHOD_FAILED;
    char text[256];
    if (!ReadExactly(s, io, budget, text, head[1])) return MODULE_METHOD_IO_ERROR;
    user->assign(text, head[1]);
    uint8_t plen;
    if (!ReadExactly(s, io, budget, &plen, 1) || !ReadExactly(s, io, budget, text, plen)) {
        explicit_bzero(text, sizeof text);
        return MODULE_METHOD_IO_ERROR;
    }
    password->assign(text, plen);
    explicit_bzero(text, sizeof text);
    return MODULE_METHOD_DONE;
}

// The server's answer: VER(1) STATUS(1), 0 success.
inline bool SendPasswordStatus(const ModuleServices* s, ModuleIoContext* io, double* budget,
                               uint8_t status) {
    uint8_t reply[2] = {kPasswordVersion, status};
    return WriteAll(s, io, budget, reply, 2);
}

// Copies at most 255 characters and a NUL into a 256-byte text field.
inline void CopyText(char* field, const std::string& text) {
    size_t n = text.size() < MODULE_TEXT_SIZE - 1 ? text.size() : MODULE_TEXT_SIZE - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A user name we are willing to hand to a password check: 1-255 bytes, no control characters
// and no ':' (the separator of password files and of realms in rules).
inline bool AcceptableUserName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ':') return false;
    return true;
}

// The contexts init hands out live as long as the process: a connection that began before a
// reconfigure keeps the context it was given. So that reconfigures do not pile up copies, init
// hands out an earlier context when the parameters are the same (T::SameSettings). Never
// destroyed: connection threads may still use a context while the process ends.
template <typename T>
class ContextKeeper {
  public:
    static ContextKeeper& Instance() {
        static ContextKeeper* keeper = new ContextKeeper;
        return *keeper;
    }
    // A kept context with the same settings, or null.
    T* Find(const T& candidate) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& c : kept_)
            if (c->SameSettings(candidate)) return c.get();
        return nullptr;
    }
    T* Keep(std::unique_ptr<T> context) {
        std::lock_guard<std::mutex> guard(lock_);
        kept_.push_back(std::move(context));
        return kept_.back().get();
    }

  private:
    std::mutex lock_;
    std::vector<std::unique_ptr<T>> kept_;
};

// Answers the server's credentials questions about a logged-in user: the user's name, whether
// a rule's user element (in the "any" realm or the user's own) names the user, and, unless the
// module was told not to answer them, whether it names one of the user's groups.
inline int AnswerCredentials(int operation, char* element, const std::string& name,
                             const std::vector<std::string>& groups, bool noquery,
                             uint32_t realmAny, uint32_t realm) {
    if (operation == MODULE_CREDENTIALS_USERNAME) {
        CopyText(element, name);
        return 0;
    }
    const ModuleUserElement* e = reinterpret_cast<const ModuleUserElement*>(element);
    if (e->realm != realmAny && e->realm != realm) return 0;
    if (operation == MODULE_CREDENTIALS_USER) return name == e->name ? 1 : 0;
    if (operation == MODULE_CREDENTIALS_GROUP && !noquery) {
        for (const std::string& g : groups)
            if (g == e->name) return 1;
    }
    return 0;
}

}  // namespace modsupport
