// The destination a load client's smoke test drives (`PROGRAM serve --port P ...`), on a free
// loopback port, ended by its pid when the test is done with it.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace benchtest {

class Destination {
  public:
    Destination(const std::string& program, const std::vector<std::string>& args)
        : port_(testsupport::FreeLoopbackPort()),
          process_(Argv(program, port_, args), "/dev/null") {
        for (int i = 0; i < 250 && process_.Pid() > 0 && !testsupport::PortAccepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int Port() const { return port_; }
    bool Running() const { return process_.Pid() > 0 && testsupport::PortAccepts(port_); }

  private:
    static std::vector<std::string> Argv(const std::string& program, int port,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> argv{testsupport::ProgramPath(program), "serve", "--port",
                                      std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    int port_;
    testsupport::BackgroundProgram process_;
};

}  // namespace benchtest
