// The message dispatch of one readable event: control frames answered,
// messages handed on, bad frames and close frames ending the connection with
// the right bytes on the wire.
#include <websocket/server/dispatch.hpp>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/frames.hpp"
#include "support/worker_connection.hpp"

namespace tarvik::websocket::server {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::frame;
using testing::kKqv;
using testing::kNormal;
using testing::kProtocolError;
using testing::operator+;

// Each test drives the fixture's connection through send, serve and received; the tests expect
// serve to return false once the connection has to end.
class Dispatch : public testing::WorkerConnection {};

TEST_F(Dispatch, PingIsAnsweredAndPongIgnored) {
    // An empty masked ping, 0x89 being FIN plus the ping opcode, must draw an unmasked empty pong:
    // 0x8A and then length 0.
    send(frame(0x89, {}));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x00}}));
    // A ping and a pong arrive in one read: only the ping is answered, with its 3 payload bytes
    // echoed, and the pong draws nothing.
    send(frame(0x89, bytes("abc")) + frame(0x8A, bytes("x")));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x03}} + bytes("abc")));
    send(frame(0x8A, {}));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), Bytes{});
}

TEST_F(Dispatch, MessagesAndHalfFrames) {
    // The text payload is not valid UTF-8, yet serve is expected to keep the connection open and
    // send nothing back.
    const Bytes two = frame(0x81, bytes("\xff\xfe not utf-8")) + frame(0x82, bytes("bin"));
    send(two);
    EXPECT_TRUE(serve());
    const Bytes half = frame(0x81, bytes("hello"));
    // The masked 5-byte frame is 2 header bytes, a 4-byte key and the payload; cutting after 4
    // bytes leaves the key half read, so the reader must stay allocated.
    send(Bytes(half.begin(), half.begin() + 4));
    EXPECT_TRUE(serve());
    EXPECT_TRUE(hc->reader);
    send(Bytes(half.begin() + 4, half.end()));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), Bytes{});
}

TEST_F(Dispatch, CloseFramesOnTheWire) {
    struct Case {
        std::string name;
        Bytes payload;
        Bytes wire;  // everything the peer receives before EOF
    };
    // Writes the close code in two big-endian bytes, the way a close payload starts: 1000 gives
    // 0x03 and then 0xE8.
    auto code = [](unsigned c) {
        return Bytes{std::byte{static_cast<std::uint8_t>(c >> 8)}, std::byte{static_cast<std::uint8_t>(c)}};
    };
    std::vector<Case> cases = {
        {"empty", {}, kNormal},
        {"one_byte", bytes("\x03"), kProtocolError + kKqv},
        {"code_1000_no_reason", code(1000), kNormal + kKqv},
        {"code_1001_reason", code(1001) + bytes("bye"), kNormal},
        {"invalid_utf8_reason", code(1000) + bytes("\xff"), kProtocolError + kKqv},
        {"surrogate_reason", code(1000) + bytes("\xed\xa0\x80"), kProtocolError + kKqv},
        {"utf8_reason", code(4000) + bytes("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), kNormal},
    };
    // These codes interleave with the accepted ones below: 1003 passes while 1004 to 1006 fail,
    // 1013 passes while 1014 fails, and 2999 fails while 3000 passes.
    for (unsigned c : {999u, 1004u, 1005u, 1006u, 1014u, 2999u}) {
        cases.push_back({"rejected_" + std::to_string(c), code(c), kProtocolError + kKqv});
    }
    for (unsigned c : {1003u, 1007u, 1013u, 3000u, 4999u}) {
        cases.push_back({"accepted_" + std::to_string(c), code(c), kNormal + kKqv});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh connection, since every close frame ends the one before it.
        build(Config{});
        send(frame(0x88, c.payload));
        EXPECT_FALSE(serve());
        EXPECT_EQ(received(true), c.wire);
    }
}

TEST_F(Dispatch, InvalidFramesAndReadErrors) {
    struct Case {
        std::string name;
        Bytes input;
        Bytes wire;
    };
    // Reserved flags and an oversized ping are expected to put kProtocolError before kKqv; the
    // other cases put only kKqv, after any pong already sent.
    const std::vector<Case> cases = {
        {"reserved_flags", frame(0xA1, bytes("x")), kProtocolError + kKqv},
        {"large_control", frame(0x89, bytes("x"), true, testing::LenForm::u16), kProtocolError + kKqv},
        {"invalid_opcode", frame(0x83, bytes("x")), kKqv},
        {"too_large", frame(0x82, Bytes(70000)), kKqv},
        {"unfragmented_continuation", frame(0x80, bytes("x")), kKqv},
        {"ping_then_bad", frame(0x89, {}) + frame(0x83, {}), Bytes{std::byte{0x8A}, std::byte{0}} + kKqv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(Config{});
        send(c.input);
        bool keep = true;
        for (int i = 0; i < 100 && keep; ++i) {  // a large frame takes several reads
            keep = serve();
        }
        EXPECT_FALSE(keep);
        EXPECT_EQ(received(true), c.wire);
    }
    // The peer shuts its side: the read gives 0 bytes.
    build(Config{});
    // With only the peer's write side shut, the read sees EOF and serve ends the connection.
    ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
    EXPECT_FALSE(serve());
    EXPECT_EQ(received(true), kKqv);
}

}  // namespace
}  // namespace tarvik::websocket::server
