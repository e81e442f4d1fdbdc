// A WebSocket worker: its connection records, their readers and static
// buffers, shutdown and teardown, also while a pool thread dispatches.
#include <websocket/server/non_blocking_base.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <tarvik/testing/socket_pair.hpp>

#include "support/frames.hpp"
#include "support/worker_connection.hpp"

namespace tarvik::websocket::server {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::frame;

class NonBlockingBaseTest : public testing::WorkerConnection {};

TEST_F(NonBlockingBaseTest, SmallBufferPoolReaderIsDroppedWhenIdle) {
    Config cfg;
    cfg.buffers.small_pool = 1;
    cfg.buffers.small_size = 64;
    build(cfg);
    send(frame(0x81, bytes("abc")));
    EXPECT_TRUE(serve());
    EXPECT_FALSE(hc->reader);
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 1u);
    const Bytes half = frame(0x81, bytes("abc"));
    send(Bytes(half.begin(), half.begin() + 3));
    EXPECT_TRUE(serve());
    EXPECT_TRUE(hc->reader);  // holds part of a frame
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 0u);
    send(Bytes(half.begin() + 3, half.end()));
    EXPECT_TRUE(serve());
    EXPECT_FALSE(hc->reader);
}

TEST_F(NonBlockingBaseTest, ShutdownClosesAndKeepsRecordsListed) {
    Config cfg;
    cfg.buffers.small_pool = 2;
    cfg.buffers.small_size = 64;
    build(cfg);
    const Bytes half = frame(0x81, bytes("abc"));
    send(Bytes(half.begin(), half.begin() + 3));
    EXPECT_TRUE(serve());
    ASSERT_TRUE(hc->reader);
    worker.shutdown();
    EXPECT_FALSE(hc->reader);
    EXPECT_TRUE(hc->conn.isClosed());
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 2u);
    EXPECT_EQ(worker.worker.conn_manager.active.len, 1u);
    EXPECT_EQ(received(true), Bytes{});  // no close frame
    // A job that was already queued finds the connection closed.
    EXPECT_FALSE(worker.worker.dataAvailable(*hc, thread_buf));
    end();
    EXPECT_EQ(worker.worker.conn_manager.active.len, 0u);
    EXPECT_EQ(worker.worker.conn_manager.active.head, nullptr);
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 2u);
}

TEST_F(NonBlockingBaseTest, CleanupReturnsTheHandshakeState) {
    Config cfg;
    cfg.handshake.count = 1;
    build(cfg);
    end();
    HandlerConn* pending = *worker.worker.conn_manager.add(::dup(peer.get()), {}, HandlerConn::State::handshake);
    handshake::Pool& pool = *state.handshake_pool;
    pending->handshake = pool.states[--pool.available];
    EXPECT_EQ(worker.worker.conn_manager.pending.len, 1u);
    (void)pending->conn.close();
    worker.cleanupConn(*pending);
    EXPECT_EQ(worker.worker.conn_manager.pending.len, 0u);
    EXPECT_EQ(pool.available, 1u);
}

TEST_F(NonBlockingBaseTest, DeinitTearsDownListedRecords) {
    const Bytes whole = frame(0x81, bytes("abc"));
    send(Bytes(whole.begin(), whole.begin() + 3));
    EXPECT_TRUE(serve());
    hc = nullptr;  // left listed, with a reader: deinit must release it (LSan checks)
    worker.deinit();
}

// Shutdown on the loop thread while a pool thread dispatches the same
// record: the reader and the socket never go away beneath the dispatch.
TEST(WorkerThreads, ShutdownWhileDispatching) {
    WorkerState state;
    Config cfg;
    cfg.buffers.small_pool = 1;
    cfg.buffers.small_size = 64;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
    Worker worker;
    ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
    tarvik::testing::SocketPair pair(SOCK_NONBLOCK);
    HandlerConn* hc = testing::addConnection(worker, pair);
    ASSERT_NE(hc, nullptr);
    const Bytes ping = frame(0x89, bytes("p"));
    std::vector<std::byte> thread_buf(256);
    std::atomic<int> rounds{0};
    std::thread pool_thread([&] {
        for (;;) {
            (void)::write(pair.peer.get(), ping.data(), ping.size());
            if (!worker.worker.dataAvailable(*hc, thread_buf)) {
                return;
            }
            ++rounds;
        }
    });
    // The shutdown comes while the pool thread is dispatching.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         rounds < 3 && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::yield();
    }
    worker.shutdown();
    pool_thread.join();
    EXPECT_TRUE(hc->conn.isClosed());
    (void)hc->conn.close({.code = 4997, .reason = "kqv"});
    worker.cleanupConn(*hc);
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 1u);
}

}  // namespace
}  // namespace tarvik::websocket::server
