// The state every HTTP worker of a server shares, built from the layer's
// configuration, and the values a WebSocket worker takes from it.
#include <websocket/server/worker_state.hpp>

#include <gtest/gtest.h>

#include <memory_resource>

#include <websocket/server/server.hpp>

namespace tarvik::websocket::server {
namespace {

// The configuration the HTTP server passes: every size and count present, and 0.
Config serverValues() {
    Config cfg;
    cfg.handshake.max_size = 0;
    cfg.handshake.max_headers = 0;
    cfg.handshake.count = 0;
    cfg.buffers = {.small_size = 0, .small_pool = 0, .large_size = 0, .large_pool = 0};
    return cfg;
}

TEST(WorkerState, DefaultsForAbsentKeys) {
    WorkerState state;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), Config{}));
    EXPECT_EQ(state.handshake_pool->count(), 32u);
    EXPECT_EQ(state.handshake_pool->buffer_size, 1024u);
    EXPECT_EQ(state.handshake_pool->max_req_headers, 10u);
    EXPECT_EQ(state.handshake_pool->max_res_headers, 2u);
    EXPECT_EQ(state.buffer_provider.max_buffer_size, 65536u);
    EXPECT_EQ(state.buffer_provider.pool_buffer_size, 4096u);
    EXPECT_EQ(state.buffer_provider.pool.count(), 8u);
    Worker worker;
    ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
    EXPECT_FALSE(worker.worker.small_buffer_pool);
    EXPECT_EQ(worker.worker.connection_buffer_size, 2048u);
}

TEST(WorkerState, ValuesTheServerPasses) {
    WorkerState state;
    Config cfg = serverValues();
    cfg.max_message_size = 1000;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
    EXPECT_EQ(state.handshake_pool->count(), 0u);
    EXPECT_EQ(state.handshake_pool->max_res_headers, 2u);
    EXPECT_FALSE(state.buffer_provider.hasPool());
    EXPECT_EQ(state.buffer_provider.max_buffer_size, 1000u);
    Worker worker;
    ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
    ASSERT_TRUE(worker.worker.small_buffer_pool);  // present with 0 buffers, not absent
    EXPECT_EQ(worker.worker.small_buffer_pool->count(), 0u);
    // A 0-byte static buffer could not hold a frame header: the default applies.
    EXPECT_EQ(worker.worker.connection_buffer_size, DEFAULT_BUFFER_SIZE);
}

TEST(WorkerState, LargeSizeFollowsMaxMessageSize) {
    WorkerState state;
    Config cfg;
    cfg.buffers.small_size = 5000;
    cfg.max_message_size = 6000;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
    EXPECT_EQ(state.buffer_provider.pool_buffer_size, 6000u);
}

}  // namespace
}  // namespace tarvik::websocket::server
