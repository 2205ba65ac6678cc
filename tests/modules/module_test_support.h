// Small fixtures the module tests share: a sink that records policy messages, and a
// temporary directory removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/policy/messages.h"

namespace modtest {

class RecordingSink : public policy::MessageSink {
  public:
    void Report(const policy::Message& m) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(m);
    }
    // True when a message `id` was reported whose first text arguments are `texts`.
    bool Has(int id, std::vector<std::string> texts = {}) const {
        std::lock_guard<std::mutex> guard(lock);
        for (const policy::Message& m : messages) {
            if (m.id != id || m.args.size() < texts.size()) continue;
            bool all = true;
            for (size_t i = 0; i < texts.size(); ++i)
                all = all && m.args[i].isText && m.args[i].text == texts[i];
            if (all) return true;
        }
        return false;
    }
    template <typename... T>
    bool Has(int id, const T&... texts) const {
        return Has(id, std::vector<std::string>{std::string(texts)...});
    }
    std::string Dump() const {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const policy::Message& m : messages) {
            out += "\n  " + std::to_string(m.id);
            for (const auto& a : m.args)
                out += " [" + (a.isText ? a.text : std::to_string(a.number)) + "]";
        }
        return out;
    }

    mutable std::mutex lock;
    std::vector<policy::Message> messages;
};

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/sentryd-modtest-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace modtest
