// Replays every committed fuzz input through the fuzz entry, so each saved
// input is checked under the sanitizers without clang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/request_fuzz_entry.hpp"

namespace {

TEST(RequestCorpus, EveryInputPasses) {
    const char* source = std::getenv("TARVIK_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TARVIK_SOURCE_DIR is not set";
    const std::filesystem::path dir = std::filesystem::path(source) / "tarvik" / "fuzz" / "corpus" / "request";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "%s\n", entry.path().filename().c_str());  // names the input if it aborts
        tarvik::fuzz::requestOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    EXPECT_GE(count, 10u);
}

}  // namespace
