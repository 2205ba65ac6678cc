// sentryd-reg: reads and writes the registry store (see platform/regtool.h).
#include <iostream>
#include <string>
#include <vector>

#include "platform/regtool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return platform::RunRegTool(args, std::cout, std::cerr);
}
