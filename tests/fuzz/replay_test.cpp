// Replays every file of tests/fuzz/corpus/<target>/ through its fuzz entry, so the corpus
// guards the decoders in every build.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_entries.h"

namespace {

// Runs each corpus file through its fuzz entry as a plain test, pairing a corpus directory name
// with the function that takes its bytes. An entry such as FuzzProxyHeader aborts the process on a
// broken property; a nonzero return fails only the expectation.
struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusRunsClean) {
    std::filesystem::path dir = std::filesystem::path(SENTRYD_FUZZ_CORPUS) / GetParam().name;
    // directory_iterator throws on a missing directory, so the test stops here with the path
    // instead.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
        ++files;
    }
    // Without this an empty directory would pass with nothing replayed.
    EXPECT_GT(files, 0);
}

// The directory name also becomes the test's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Decoders, FuzzReplay,
                         ::testing::Values(Target{"socks5_request", FuzzSocks5Request},
                                           Target{"socks5_reply", FuzzSocks5Reply},
                                           Target{"method_offer", FuzzMethodOffer},
                                           Target{"socks4_request", FuzzSocks4Request},
                                           Target{"proxy_header", FuzzProxyHeader}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
