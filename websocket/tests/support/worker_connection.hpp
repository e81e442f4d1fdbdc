#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <memory_resource>
#include <vector>

#include <tarvik/fd.hpp>
#include <tarvik/testing/socket_pair.hpp>
#include <websocket/server/server.hpp>

#include "frames.hpp"

namespace tarvik::websocket::testing {

// The close frame the HTTP worker sends when a dispatch asks to close.
inline const Bytes kKqv = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x85},
                           std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};
inline const Bytes kNormal(std::begin(server::CLOSE_NORMAL), std::end(server::CLOSE_NORMAL));
inline const Bytes kProtocolError(std::begin(server::CLOSE_PROTOCOL_ERROR), std::end(server::CLOSE_PROTOCOL_ERROR));

// Hands `pair.ours` to the worker's connection manager as the HTTP worker
// hands over an accepted socket: non-blocking, owned by the record from then on.
inline server::HandlerConn* addConnection(server::Worker& worker, tarvik::testing::SocketPair& pair,
                                          const config::SocketAddress& addr = {}) {
    EXPECT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
    auto hc = worker.worker.conn_manager.add(pair.ours.release(), addr);
    EXPECT_TRUE(hc);
    return hc ? *hc : nullptr;
}

// One WebSocket connection over a socketpair, handed to a worker directly.
// The test plays the client on `peer`.
class WorkerConnection : public ::testing::Test {
protected:
    void SetUp() override { build(server::Config{}); }

    // A fresh worker state, worker and connection from `cfg`.
    void build(const server::Config& cfg) {
        if (hc != nullptr) {
            end();
        }
        worker.deinit();
        state.deinit();
        ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
        ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
        tarvik::testing::SocketPair pair;
        peer = std::move(pair.peer);
        config::SocketAddress addr;
        addr.storage.ss_family = AF_UNIX;
        addr.len = sizeof(sa_family_t);
        hc = addConnection(worker, pair, addr);
        ASSERT_NE(hc, nullptr);
    }

    void TearDown() override {
        if (hc != nullptr) {
            end();
        }
    }

    // What the HTTP worker's job does with the result of a dispatch.
    bool serve() {
        const bool keep = worker.worker.dataAvailable(*hc, thread_buf);
        if (!keep) {
            (void)hc->conn.close({.code = 4997, .reason = "kqv"});
            end();
        }
        return keep;
    }

    // Closes the connection and gives its record back.
    void end() {
        (void)hc->conn.close();
        worker.cleanupConn(*hc);
        hc = nullptr;
    }

    void send(const Bytes& b) { ASSERT_EQ(::write(peer.get(), b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // Every byte the server wrote, up to its close (EOF) or, while the
    // connection is open, what is there now.
    Bytes received(bool until_eof) { return tarvik::testing::receivedBytes(peer.get(), until_eof); }

    server::WorkerState state;
    server::Worker worker;
    UniqueFd peer;
    server::HandlerConn* hc = nullptr;
    std::vector<std::byte> thread_buf = std::vector<std::byte>(1024);
};

}  // namespace tarvik::websocket::testing
