// The HTTP worker's hand-over of a WebSocket connection: a readable event's
// job runs the WebSocket dispatch, then closes with 4997 or 4998 "kqv", or
// re-arms the one-shot read interest.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <tarvik/fd.hpp>
#include <tarvik/testing/socket_pair.hpp>
#include <tarvik/tarvik.hpp>
#include <tarvik/worker/non_blocking.hpp>
#include <websocket/server/server.hpp>

// The frame builders of the WebSocket layer's tests.
#include "../../websocket/tests/support/frames.hpp"

namespace tarvik::websocket {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::frame;
using testing::operator+;

const Bytes kKqv4997 = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x85},
                        std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};
const Bytes kKqv4998 = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x86},
                        std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};

class HttpWorkerJob : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.thread_pool.count = 1;
        cfg_.thread_pool.buffer_size = 4096;
        ASSERT_TRUE(server_.init(std::pmr::new_delete_resource(), cfg_));
        ASSERT_TRUE(worker_.init(std::pmr::new_delete_resource(), server_.requestHandler(), server_._websocket_state, cfg_));
        tarvik::testing::SocketPair sockets(SOCK_NONBLOCK);
        peer_ = std::move(sockets.peer);
        ASSERT_EQ(::fcntl(peer_.get(), F_SETFL, 0), 0);
        config::SocketAddress addr;
        addr.storage.ss_family = AF_UNIX;
        addr.len = sizeof(sa_family_t);
        // The record owns our end from here: its close ends the socket.
        hc_ = *worker_.websocket->worker.conn_manager.add(sockets.ours.release(), addr);
        entry_.emplace(*hc_, 1);
    }

    void TearDown() override {
        worker_.deinit();
        server_.deinit();
    }

    // The loop's claim, then the job.
    void job() {
        ASSERT_TRUE(entry_->acquireProcessing());
        worker_.processWebsocketData(*entry_, thread_buf_, *hc_);
        EXPECT_FALSE(entry_->processing.load());
    }

    void send(const Bytes& b) { ASSERT_EQ(::write(peer_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    Bytes received(bool until_eof) { return tarvik::testing::receivedBytes(peer_.get(), until_eof); }

    std::size_t listed() const { return worker_.websocket->worker.conn_manager.active.len; }

    config::Config cfg_;
    Server server_;
    worker::NonBlocking worker_;
    UniqueFd peer_;
    server::HandlerConn* hc_ = nullptr;
    std::optional<worker::Conn> entry_;
    std::vector<std::byte> thread_buf_ = std::vector<std::byte>(4096);
};

TEST_F(HttpWorkerJob, KeptConnectionIsRearmed) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0x89, bytes("hi")));
    job();
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x02}} + bytes("hi")));
    EXPECT_FALSE(hc_->conn.isClosed());
    EXPECT_EQ(listed(), 1u);
    (void)hc_->conn.close();
    worker_.websocket->cleanupConn(*hc_);
}

TEST_F(HttpWorkerJob, OneShotInterestFiresOncePerJob) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0x8A, {}));
    auto first = worker_.loop.wait(5);
    const std::optional<worker::Event> event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->conn, &*entry_);
    EXPECT_FALSE(first.next());
    // Disarmed until the job re-arms it: more data raises nothing.
    send(frame(0x8A, {}));
    auto none = worker_.loop.wait(0);
    EXPECT_FALSE(none.next());
    job();
    // Re-armed with the entry's token: the next readable event carries it.
    send(frame(0x8A, {}));
    auto again = worker_.loop.wait(5);
    const std::optional<worker::Event> next = again.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->conn, &*entry_);
    (void)hc_->conn.close();
    worker_.websocket->cleanupConn(*hc_);
}

TEST_F(HttpWorkerJob, RejectedFrameGetsTheProtocolErrorThen4997) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0xA1, bytes("x")));
    job();
    EXPECT_EQ(received(true), Bytes(std::begin(server::CLOSE_PROTOCOL_ERROR), std::end(server::CLOSE_PROTOCOL_ERROR)) +
                                  kKqv4997);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(HttpWorkerJob, CloseAnsweredByTheDispatchSendsNothingMore) {
    send(frame(0x88, {}));
    job();
    EXPECT_EQ(received(true), Bytes(std::begin(server::CLOSE_NORMAL), std::end(server::CLOSE_NORMAL)));
    EXPECT_EQ(listed(), 0u);
}

TEST_F(HttpWorkerJob, FailedRearmCloses4998) {
    // Never registered: re-arming fails.
    send(frame(0x8A, {}));
    job();
    EXPECT_EQ(received(true), kKqv4998);
    EXPECT_EQ(listed(), 0u);
}

}  // namespace
}  // namespace tarvik::websocket
