// The pool of handshake scratch states.
#include <websocket/server/handshake.hpp>

#include <gtest/gtest.h>

#include <memory_resource>
#include <new>

namespace tarvik::websocket::server {
namespace {

TEST(HandshakePool, ReleaseIntoFullPoolFreesAndResets) {
    auto pool = handshake::Pool::init(std::pmr::new_delete_resource(), 1, 8, 2, 2);
    ASSERT_TRUE(pool);
    handshake::Pool& p = **pool;
    // Lend the one state the way an upgrade step would.
    handshake::Handshake::State* a = p.states[--p.available];
    a->len = 5;
    a->req_headers.len = 2;
    a->release();
    EXPECT_EQ(p.available, 1u);
    EXPECT_EQ(p.states[0], a);
    EXPECT_EQ(a->len, 0u);
    EXPECT_EQ(a->req_headers.len, 0u);
    // A state made outside the pool goes into a full pool: freed (LSan checks).
    auto extra = handshake::Handshake::State::init(p);
    ASSERT_TRUE(extra);
    auto* record = static_cast<handshake::Handshake::State*>(
        std::pmr::new_delete_resource()->allocate(sizeof(handshake::Handshake::State),
                                                  alignof(handshake::Handshake::State)));
    ::new (record) handshake::Handshake::State(*extra);
    record->release();
    EXPECT_EQ(p.available, 1u);
    p.deinit();
}

}  // namespace
}  // namespace tarvik::websocket::server
