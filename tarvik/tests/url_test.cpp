/*
 * Checks that Url::parse splits a request target at its first question mark into path and query
 * views over the caller's bytes. It also checks that isValid admits only bytes 0x20 through 0x7E,
 * and that asUint packs four characters little-endian at compile time.
 */
#include <tarvik/url.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tarvik::url {
namespace {

TEST(Url, SplitsAtFirstQuestionMark) {
    struct Row {
        std::string_view raw, path, query;
    };
    const Row rows[] = {
        {"/a/b?x=1&y", "/a/b", "x=1&y"}, {"/a?b?c", "/a", "b?c"}, {"/a?", "/a", ""},
        {"/?x", "/", "x"},               {"*", "*", ""},          {"", "", ""},
        {"/%20a", "/%20a", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        const Url u = Url::parse(row.raw);
        EXPECT_EQ(u.raw, row.raw);
        EXPECT_EQ(u.path, row.path);
        EXPECT_EQ(u.query, row.query);
        // Equal data pointers show that raw aliases the input buffer, so the input must outlive
        // the Url built from it.
        EXPECT_EQ(u.raw.data(), row.raw.data());  // views, not copies
    }
}

TEST(Url, IsValidAcceptsPrintableAsciiOnly) {
    EXPECT_TRUE(Url::isValid(""));
    EXPECT_TRUE(Url::isValid("/a b"));
    EXPECT_TRUE(Url::isValid("/~x"));
    for (int b = 0; b < 256; ++b) {
        const std::string t = std::string("/a") + static_cast<char>(b);
        EXPECT_EQ(Url::isValid(t), b >= 0x20 && b <= 0x7E) << b;
    }
    EXPECT_FALSE(Url::isValid("/caf\xc3\xa9"));
}

TEST(Url, AsUintIsLittleEndian) {
    static_assert(asUint("HTTP") == 0x50545448u);
    // The first byte lands in the lowest eight bits, so bytes 01 02 03 04 read as 0x04030201.
    EXPECT_EQ(asUint("\x01\x02\x03\x04"), 0x04030201u);
    EXPECT_EQ(asUint(std::string_view("\xff\x00\x00\x80", 4)), 0x800000ffu);
}

}  // namespace
}  // namespace tarvik::url
