// Runs the sentryd-policy tool in-process and keeps what it printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "server/policy/checker.h"

namespace policytest {

struct ToolOutput {
    std::string out, err;

    int Tool(const std::vector<std::string>& args) {
        std::ostringstream o, e;
        int rc = policy::RunPolicyTool(args, o, e);
        out = o.str();
        err = e.str();
        return rc;
    }
    bool Says(const std::string& text) const { return out.find(text) != std::string::npos; }
};

}  // namespace policytest
