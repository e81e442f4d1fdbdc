// Replays every committed fuzz input through the fuzz entries, so each saved
// input is checked under the sanitizers without clang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/frame_reader_fuzz_entry.hpp"
#include "../fuzz/round_trip_fuzz_entry.hpp"

namespace {

template <typename Entry>
std::size_t replay(const char* corpus, Entry entry) {
    const char* source = std::getenv("TARVIK_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "TARVIK_SOURCE_DIR is not set";
    if (source == nullptr) {
        return 0;
    }
    const std::filesystem::path dir = std::filesystem::path(source) / "websocket" / "fuzz" / "corpus" / corpus;
    std::size_t count = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "%s\n", file.path().filename().c_str());  // names the input if it aborts
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    return count;
}

TEST(WebsocketCorpus, FrameReaderInputsPass) {
    EXPECT_GE(replay("frame_reader", tarvik::websocket::fuzz::frameReaderOne), 10u);
}

TEST(WebsocketCorpus, RoundTripInputsPass) {
    EXPECT_GE(replay("round_trip", tarvik::websocket::fuzz::roundTripOne), 3u);
}

}  // namespace
