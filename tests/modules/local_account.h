// A local system account (and a group it belongs to) made for a test and removed at the end.
// Needs root and the shadow utilities; ready() is false otherwise, and the test skips.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace modtest {

class LocalAccount {
  public:
    LocalAccount(const std::string& name, const std::string& password, const std::string& group)
        : name_(name), group_(group) {
        if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) return;
        auto run = [](std::vector<std::string> argv) {
            return testsupport::RunProgram(argv, 20000).status == 0;
        };
        if (!run({"/usr/sbin/groupadd", group})) return;
        groupMade_ = true;
        if (!run({"/usr/sbin/useradd", "-M", "-N", "-G", group, "-s", "/usr/sbin/nologin", name}))
            return;
        userMade_ = true;
        std::string input = name + ":" + password + "\n";
        std::string file = "/tmp/" + name + ".chpasswd";
        { std::ofstream(file) << input; }
        chmod(file.c_str(), 0600);
        ready_ =
            testsupport::RunProgram({"/bin/sh", "-c", "/usr/sbin/chpasswd < " + file}).status == 0;
        unlink(file.c_str());
    }
    ~LocalAccount() {
        if (userMade_) testsupport::RunProgram({"/usr/sbin/userdel", name_});
        if (groupMade_) testsupport::RunProgram({"/usr/sbin/groupdel", group_});
    }
    bool ready() const { return ready_; }

  private:
    std::string name_, group_;
    bool groupMade_ = false, userMade_ = false, ready_ = false;
};

}  // namespace modtest
