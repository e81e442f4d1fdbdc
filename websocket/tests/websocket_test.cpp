// The WebSocket layer's own checks on message text.
#include <websocket/websocket.hpp>

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace tarvik::websocket {
namespace {

// Each case pairs a byte string with whether isValidUtf8 must accept it, so both accepted and
// rejected inputs are checked.
TEST(Utf8, StrictValidation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii", "bye", true},
        {"two_three_four", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"max_code_point", "\xf4\x8f\xbf\xbf", true},
        {"overlong_two", "\xc0\x80", false},
        {"overlong_three", "\xe0\x80\x80", false},
        {"overlong_four", "\xf0\x80\x80\x80", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above_max", "\xf4\x90\x80\x80", false},
        {"f5", "\xf5\x80\x80\x80", false},
        {"lone_continuation", "\x80", false},
        {"truncated", "\xe2\x82", false},
        {"bad_continuation", "\xe2\x28\xa1", false},
    };
    for (const Case& c : cases) {
        // One loop runs every case, so SCOPED_TRACE tags any failure with the case's name.
        SCOPED_TRACE(c.name);
        // std::as_bytes views the string's chars as read-only bytes, with the length taken from
        // size() rather than a terminator.
        EXPECT_EQ(isValidUtf8(std::as_bytes(std::span(c.bytes.data(), c.bytes.size()))), c.valid);
    }
}

}  // namespace
}  // namespace tarvik::websocket
