// The writing side of a WebSocket connection: frames go out whole or the
// stream ends, the close frame goes out once and only where it cannot land
// inside another frame.
#include <websocket/server/conn.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <thread>

#include "support/frames.hpp"
#include "support/worker_connection.hpp"

namespace tarvik::websocket::server {
namespace {

using testing::Bytes;
using testing::kKqv;
using testing::kNormal;
using testing::operator+;

class ConnTest : public testing::WorkerConnection {};

TEST_F(ConnTest, CloseReasonLimitAndCloseOnce) {
    const std::string reason(123, 'r');
    ASSERT_TRUE(hc->conn.close({.code = 1000, .reason = reason}));
    Bytes wire = received(true);
    ASSERT_EQ(wire.size(), 127u);
    EXPECT_EQ(wire[1], std::byte{125});
    EXPECT_TRUE(hc->conn.close());  // closed: nothing sent, no error

    build(Config{});
    auto too_long = hc->conn.close({.code = 1000, .reason = std::string(124, 'r')});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), Error::ReasonTooLong);
    EXPECT_TRUE(hc->conn.isClosed());
    EXPECT_EQ(received(true), Bytes{});
    auto after = hc->conn.writeFramed(kNormal);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Error::Closed);
}

TEST_F(ConnTest, LargeFrameGoesOutWholeAcrossPartialWrites) {
    // The connection's socket is non-blocking; make this end blocking so the
    // vectored write continues after each partial write.
    ASSERT_EQ(::fcntl(hc->conn.stream, F_SETFL, 0), 0);
    int small = 4096;
    ASSERT_EQ(::setsockopt(hc->conn.stream, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    Bytes payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::byte>(i * 7);
    }
    Bytes wire;
    std::thread reader([&] { wire = received(true); });
    ASSERT_TRUE(hc->conn.writeFrame(proto::OpCode::binary, payload));
    (void)hc->conn.close();
    reader.join();
    std::array<std::byte, 10> header{};
    const auto h = proto::writeFrameHeader(header, proto::OpCode::binary, payload.size(), false);
    EXPECT_EQ(wire, Bytes(h.begin(), h.end()) + payload + kNormal);
}

TEST_F(ConnTest, NothingFollowsAFrameCutShortByAFailedWrite) {
    // A frame far larger than the socket buffer: part of it goes out, then
    // the non-blocking write would block.
    const Bytes payload(4 << 20, std::byte{'p'});
    auto res = hc->conn.writeFrame(proto::OpCode::binary, payload);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), Error::WouldBlock);
    const Bytes part = received(false);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), payload.size());
    // The peer took everything: there is room again, yet nothing more goes
    // out, not even the close frame, which would land inside the payload.
    auto after = hc->conn.writeFramed(EMPTY_PONG);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Error::Closed);
    (void)hc->conn.close({.code = 4997, .reason = "kqv"});
    EXPECT_TRUE(hc->conn.isClosed());
    EXPECT_EQ(received(true), Bytes{});
}

TEST_F(ConnTest, CloseFrameFollowsAWriteThatSentNothing) {
    // Small frames until the socket buffer is full: the failing write sent
    // none of its bytes, so the stream is still whole.
    const Bytes pong(std::begin(EMPTY_PONG), std::end(EMPTY_PONG));
    std::size_t sent = 0;
    for (;;) {
        auto res = hc->conn.writeFramed(pong);
        if (!res) {
            ASSERT_EQ(res.error(), Error::WouldBlock);
            break;
        }
        ++sent;
    }
    Bytes want;
    for (std::size_t i = 0; i < sent; ++i) {
        want = want + pong;
    }
    Bytes wire = received(false);
    (void)hc->conn.close({.code = 4997, .reason = "kqv"});
    wire = wire + received(true);
    EXPECT_EQ(wire, want + kKqv);
}

}  // namespace
}  // namespace tarvik::websocket::server
