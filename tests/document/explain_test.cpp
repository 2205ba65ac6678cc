// `sentryd-policy explain`, the server's own reader and evaluator as a program, prints the same
// decisions for every fixture before and after `ruleadm-cli rewrite`.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramPath;
using testsupport::RunProgram;

// "line 17" becomes "line": line numbers move on a rewrite.
std::string WithoutLineNumbers(const std::string& line) {
    // Copies character by character and looks for "line " at the end of what has been copied, so
    // one pass handles every occurrence, including one inside a longer word such as "online 5".
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        out += line[i];
        if (out.size() >= 5 && out.compare(out.size() - 5, 5, "line ") == 0) {
            size_t j = i + 1;
            while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
            // Without a digit after the space this is ordinary text, as in "line up", and it is
            // kept whole.
            if (j > i + 1) {
                out.pop_back();
                // One short of j, because the loop's own increment then lands on the first
                // character after the digits.
                i = j - 1;
            }
        }
    }
    return out;
}

// The decision lines of an explanation.
std::string Decisions(const std::string& output) {
    std::istringstream in(output);
    std::string out;
    // Only a prefix at the very start of a line counts; an indented "Check" or "Select" is left
    // out of the comparison.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Check", 0) == 0 || line.rfind("Select", 0) == 0)
            out += WithoutLineNumbers(line) + "\n";
    return out;
}

TEST(Explain, RewriteChangesNoDecision) {
    testsupport::TempEnvironment env;
    const std::string cli = ProgramPath("ruleadm-cli");
    const std::string checker = ProgramPath("sentryd-policy");
    // Each entry starts with --client and --dest in that order, since the failure message below
    // prints facts[1] and facts[3] as the two endpoints.
    const std::vector<std::vector<std::string>> connections = {
        {"--client", "10.0.0.5:3000", "--dest", "10.20.1.1:80", "--user", "carol", "--time",
         "2026-12-21 10:00"},
        {"--client", "10.0.0.5:3000", "--dest", "10.20.1.1:80", "--user", "carol", "--time",
         "2026-12-27 10:00"},
        {"--client", "10.0.0.5:3000", "--dest", "192.168.1.1:22", "--user", "alice"},
        {"--client", "10.1.2.3:3000", "--dest", "www.example.com:443", "--user", "carol", "--time",
         "2026-12-21 12:30"},
        {"--client", "10.9.9.9:3000", "--dest", "10.2.0.50:80"},
        {"--client", "192.168.1.10:3000", "--dest", "mail.example.org:25", "--command", "udp"},
        {"--client", "172.16.0.1:3000", "--dest", "10.20.0.9:22", "--time", "2026-12-27 03:00"},
        {"--client", "10.1.5.5:3000", "--dest", "10.1.5.6:25", "--command", "bind"},
        {"--client", "0.0.0.0:3000", "--dest", "0.0.0.0:0", "--user", "dave"},
        {"--client", "[2001:db8:1::5]:3000", "--dest", "[2001:db8::15]:443", "--command",
         "connect"},
        {"--client", "[fe80::9]:3000", "--dest", "[fd00::1]:22", "--user", "carol"},
        {"--client", "[::1]:3000", "--dest", "www.example.com:443", "--user", "alice"},
        {"--client", "10.1.2.3:3000", "--dest", "[2001:db8:3::1]:443"},
    };
    int files = 0;
    for (const auto& entry : fs::directory_iterator(DOCUMENT_FIXTURES)) {
        if (entry.path().extension() != ".conf") continue;
        ++files;
        std::string name = entry.path().filename().string();
        // The rewrite goes to the temporary directory under the same file name, so the fixture
        // itself stays as the "before" input.
        std::string rewritten = env.Root() + "/" + name;
        auto run = RunProgram({cli, "rewrite", entry.path().string(), rewritten});
        ASSERT_EQ(run.status, 0) << name << ": " << run.output;
        for (const auto& facts : connections) {
            auto explain = [&](const std::string& file) {
                std::vector<std::string> argv = {
                    checker, "explain", "--method-name", "pwd=2", "--method-name", "ssl=3", file};
                argv.insert(argv.end(), facts.begin(), facts.end());
                if (facts.size() < 7) argv.insert(argv.end(), {"--time", "2026-12-21 10:00"});
                return RunProgram(argv);
            };
            auto before = explain(entry.path().string()), after = explain(rewritten);
            std::string a = Decisions(before.output), b = Decisions(after.output);
            // Two empty strings would compare equal, so output without a decision line must fail
            // here first.
            ASSERT_FALSE(a.empty()) << name << "\n" << before.output;
            EXPECT_EQ(a, b) << name << " with " << facts[1] << " to " << facts[3];
            // Only equality is required: a nonzero status passes if both files give it.
            EXPECT_EQ(before.status, after.status) << name;
        }
    }
    // An empty fixture directory would otherwise pass without comparing anything.
    EXPECT_GT(files, 0);
}

}  // namespace
