// sentryd-policy: checks a policy file and explains the decisions it gives (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "server/policy/checker.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return policy::RunPolicyTool(args, std::cout, std::cerr);
}
