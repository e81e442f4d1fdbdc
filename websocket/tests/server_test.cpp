/*
 * Tests the websocket server's worker over real sockets. WorkerState::init turns a Config into a
 * handshake pool and a buffer provider, and Worker::init then builds the per-worker connection
 * manager, small buffer pool and static buffer size from that state, so state must be initialised
 * first and outlive the worker. The Dispatch fixture hands one end of a socketpair to the
 * connection manager and plays the client on the other. It calls dataAvailable as the HTTP
 * worker's job would and, on false, sends the 4997 close and returns the record. Each case checks
 * the exact bytes the peer reads, up to EOF or up to what is queued.
 */
#include <websocket/server/server.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/fd.hpp>

#include "support/frames.hpp"

namespace tarvik::websocket::server {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::frame;
using testing::operator+;

// The close frame the HTTP worker sends when a dispatch asks to close.
const Bytes kKqv = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x85},
                    std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};
const Bytes kNormal(std::begin(CLOSE_NORMAL), std::end(CLOSE_NORMAL));
const Bytes kProtocolError(std::begin(CLOSE_PROTOCOL_ERROR), std::end(CLOSE_PROTOCOL_ERROR));

// Every handshake and buffer setting is an explicit zero, so the test below can tell how init
// treats zeros apart from the absent keys of a default Config.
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
    // With a default Config, init fills in the values checked here; max_res_headers is 2 here and
    // also with every setting zeroed in the next test.
    EXPECT_EQ(state.handshake_pool->count(), 32u);
    EXPECT_EQ(state.handshake_pool->buffer_size, 1024u);
    EXPECT_EQ(state.handshake_pool->max_req_headers, 10u);
    EXPECT_EQ(state.handshake_pool->max_res_headers, 2u);
    EXPECT_EQ(state.buffer_provider.max_buffer_size, 65536u);
    EXPECT_EQ(state.buffer_provider.pool_buffer_size, 4096u);
    EXPECT_EQ(state.buffer_provider.pool.count(), 8u);
    Worker worker;
    ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
    // A default Config gives no small buffer pool at all, and a 2048-byte per-connection buffer.
    EXPECT_FALSE(worker.worker.small_buffer_pool);
    EXPECT_EQ(worker.worker.connection_buffer_size, 2048u);
}

TEST(WorkerState, ValuesTheServerPasses) {
    WorkerState state;
    Config cfg = serverValues();
    cfg.max_message_size = 1000;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
    // Explicit zeros are kept: no handshake states and no provider pool, unlike the defaults of
    // the previous test.
    EXPECT_EQ(state.handshake_pool->count(), 0u);
    EXPECT_EQ(state.handshake_pool->max_res_headers, 2u);
    EXPECT_FALSE(state.buffer_provider.hasPool());
    // The provider's maximum buffer size is the max_message_size of 1000.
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
    // The pool buffer size comes out as 6000, the max_message_size, not the 5000 given as
    // small_size.
    EXPECT_EQ(state.buffer_provider.pool_buffer_size, 6000u);
}

TEST(HandshakePool, ReleaseIntoFullPoolFreesAndResets) {
    auto pool = handshake::Pool::init(std::pmr::new_delete_resource(), 1, 8, 2, 2);
    ASSERT_TRUE(pool);
    handshake::Pool& p = **pool;
    // Lend the one state the way an upgrade step would.
    handshake::Handshake::State* a = p.states[--p.available];
    a->len = 5;
    a->req_headers.len = 2;
    // With the one slot free, release puts the state back at states[available] and zeroes both its
    // length and its request header count.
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

// One WebSocket connection over a socketpair, handed to a worker directly.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { build(Config{}); }

    // Any live connection is ended first because end calls worker.cleanupConn, which needs the old
    // worker; then worker and state are torn down in reverse of their init order.
    void build(Config cfg) {
        if (hc != nullptr) {
            end();
        }
        worker.deinit();
        state.deinit();
        ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
        ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
        int fds[2];
        // fds[0] becomes the server side, set non-blocking and owned by the record from add on;
        // fds[1] is the client side, owned by peer.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer.reset(fds[1]);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        config::SocketAddress addr;
        addr.storage.ss_family = AF_UNIX;
        // An AF_UNIX address holding only its family field, with no path.
        addr.len = sizeof(sa_family_t);
        hc = *worker.worker.conn_manager.add(fds[0], addr);
    }

    void TearDown() override {
        if (hc != nullptr) {
            end();
        }
    }

    // What the HTTP worker's job does with the result of a dispatch.
    bool serve() {
        // thread_buf is the scratch buffer a pool thread would lend to the dispatch.
        const bool keep = worker.worker.dataAvailable(*hc, thread_buf);
        if (!keep) {
            (void)hc->conn.close({.code = 4997, .reason = "kqv"});
            end();
        }
        return keep;
    }

    void end() {
        (void)hc->conn.close();
        worker.cleanupConn(*hc);
        hc = nullptr;
    }

    void send(const Bytes& b) { ASSERT_EQ(::write(peer.get(), b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // Every byte the server wrote, up to its close (EOF) or until nothing
    // more comes for a moment while the connection is open.
    Bytes received(bool until_eof) {
        Bytes out;
        for (;;) {
            pollfd p{peer.get(), POLLIN, 0};
            // Waiting for EOF polls up to 2000 ms per read; otherwise a 0 ms poll returns only
            // bytes already queued.
            if (::poll(&p, 1, until_eof ? 2000 : 0) <= 0) {
                EXPECT_FALSE(until_eof) << "no EOF";
                return out;
            }
            std::byte buf[4096];
            const ssize_t n = ::read(peer.get(), buf, sizeof(buf));
            // A read of 0 is EOF: the server closed its end.
            if (n <= 0) {
                return out;
            }
            out.insert(out.end(), buf, buf + n);
        }
    }

    WorkerState state;
    Worker worker;
    UniqueFd peer;
    HandlerConn* hc = nullptr;
    std::vector<std::byte> thread_buf = std::vector<std::byte>(1024);
};

TEST_F(Dispatch, PingIsAnsweredAndPongIgnored) {
    send(frame(0x89, {}));
    EXPECT_TRUE(serve());
    // An empty ping is answered by an empty, unmasked pong.
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x00}}));
    // The ping payload comes back in the pong; the following pong from the client gets no reply.
    send(frame(0x89, bytes("abc")) + frame(0x8A, bytes("x")));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x03}} + bytes("abc")));
    send(frame(0x8A, {}));
    EXPECT_TRUE(serve());
    EXPECT_EQ(received(false), Bytes{});
}

TEST_F(Dispatch, MessagesAndHalfFrames) {
    // Two whole data messages, one of them text that is not valid UTF-8, still keep the connection
    // open and produce no output.
    const Bytes two = frame(0x81, bytes("\xff\xfe not utf-8")) + frame(0x82, bytes("bin"));
    send(two);
    EXPECT_TRUE(serve());
    const Bytes half = frame(0x81, bytes("hello"));
    // Four bytes are the two header bytes and half of the mask key, so the reader must hold them
    // until the rest arrives.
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
    // The close code as two big-endian bytes; 1000 gives 0x03 0xE8.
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
    for (unsigned c : {999u, 1004u, 1005u, 1006u, 1014u, 2999u}) {
        cases.push_back({"rejected_" + std::to_string(c), code(c), kProtocolError + kKqv});
    }
    for (unsigned c : {1003u, 1007u, 1013u, 3000u, 4999u}) {
        cases.push_back({"accepted_" + std::to_string(c), code(c), kNormal + kKqv});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh connection, since serve returning false has already ended the
        // previous one.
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
        // A large frame is consumed across several dispatches of up to 1024 bytes of scratch each,
        // so serve is repeated until it gives up or 100 rounds pass.
        for (int i = 0; i < 100 && keep; ++i) {  // a large frame takes several reads
            keep = serve();
        }
        EXPECT_FALSE(keep);
        EXPECT_EQ(received(true), c.wire);
    }
    // The peer shuts its side: the read gives 0 bytes.
    build(Config{});
    // Shutting the peer's write side makes the server's read return 0 bytes; the dispatch then
    // reports close and only the 4997 close goes out.
    ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
    EXPECT_FALSE(serve());
    EXPECT_EQ(received(true), kKqv);
}

TEST_F(Dispatch, CloseReasonLimitAndCloseOnce) {
    // 123 bytes of reason plus the 2-byte code fill the 125-byte limit of a control frame payload:
    // 2 header bytes + 125 = 127 on the wire.
    const std::string reason(123, 'r');
    ASSERT_TRUE(hc->conn.close({.code = 1000, .reason = reason}));
    Bytes wire = received(true);
    ASSERT_EQ(wire.size(), 127u);
    EXPECT_EQ(wire[1], std::byte{125});
    EXPECT_TRUE(hc->conn.close());  // closed: nothing sent, no error

    build(Config{});
    // One byte over the limit is refused with ReasonTooLong, yet the connection still ends closed
    // with nothing sent.
    auto too_long = hc->conn.close({.code = 1000, .reason = std::string(124, 'r')});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), Error::ReasonTooLong);
    EXPECT_TRUE(hc->conn.isClosed());
    EXPECT_EQ(received(true), Bytes{});
    auto after = hc->conn.writeFramed(kNormal);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Error::Closed);
}

TEST_F(Dispatch, LargeFrameGoesOutWholeAcrossPartialWrites) {
    // The connection's socket is non-blocking; make this end blocking so the
    // vectored write continues after each partial write.
    ASSERT_EQ(::fcntl(hc->conn.stream, F_SETFL, 0), 0);
    // A 4096-byte send buffer forces the 1 MiB frame out in many partial writes.
    int small = 4096;
    ASSERT_EQ(::setsockopt(hc->conn.stream, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    Bytes payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // A changing byte pattern makes lost, repeated or reordered chunks show up in the
        // comparison.
        payload[i] = static_cast<std::byte>(i * 7);
    }
    Bytes wire;
    // The reader drains concurrently; without it the blocking write would stall once both socket
    // buffers are full.
    std::thread reader([&] { wire = received(true); });
    ASSERT_TRUE(hc->conn.writeFrame(proto::OpCode::binary, payload));
    (void)hc->conn.close();
    reader.join();
    std::array<std::byte, 10> header{};
    const auto h = proto::writeFrameHeader(header, proto::OpCode::binary, payload.size(), false);
    // The whole frame arrives in order, followed by the normal close that the argument-less close
    // sends.
    EXPECT_EQ(wire, Bytes(h.begin(), h.end()) + payload + kNormal);
}

TEST_F(Dispatch, NothingFollowsAFrameCutShortByAFailedWrite) {
    // A frame far larger than the socket buffer: part of it goes out, then
    // the non-blocking write would block.
    const Bytes payload(4 << 20, std::byte{'p'});
    // 4 MiB does not fit the socket buffers, so the non-blocking write sends part of the frame and
    // then fails with WouldBlock.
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

TEST_F(Dispatch, CloseFrameFollowsAWriteThatSentNothing) {
    // Small frames until the socket buffer is full: the failing write sent
    // none of its bytes, so the stream is still whole.
    const Bytes pong(std::begin(EMPTY_PONG), std::end(EMPTY_PONG));
    // Each pong is written whole or not at all, so counting successes gives exactly what the peer
    // should read.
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
    // Draining the peer first makes room for the close frame to go out after the complete pongs.
    Bytes wire = received(false);
    (void)hc->conn.close({.code = 4997, .reason = "kqv"});
    wire = wire + received(true);
    EXPECT_EQ(wire, want + kKqv);
}

TEST_F(Dispatch, SmallBufferPoolReaderIsDroppedWhenIdle) {
    Config cfg;
    cfg.buffers.small_pool = 1;
    cfg.buffers.small_size = 64;
    build(cfg);
    send(frame(0x81, bytes("abc")));
    EXPECT_TRUE(serve());
    // After a whole frame the reader goes back to the small pool, leaving its one buffer idle.
    EXPECT_FALSE(hc->reader);
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 1u);
    const Bytes half = frame(0x81, bytes("abc"));
    send(Bytes(half.begin(), half.begin() + 3));
    EXPECT_TRUE(serve());
    // Three bytes are only part of a header, so the reader stays borrowed and the pool has no idle
    // buffer.
    EXPECT_TRUE(hc->reader);  // holds part of a frame
    EXPECT_EQ(worker.worker.small_buffer_pool->idle(), 0u);
    send(Bytes(half.begin() + 3, half.end()));
    EXPECT_TRUE(serve());
    EXPECT_FALSE(hc->reader);
}

TEST_F(Dispatch, ShutdownClosesAndKeepsRecordsListed) {
    Config cfg;
    cfg.buffers.small_pool = 2;
    cfg.buffers.small_size = 64;
    build(cfg);
    const Bytes half = frame(0x81, bytes("abc"));
    send(Bytes(half.begin(), half.begin() + 3));
    EXPECT_TRUE(serve());
    ASSERT_TRUE(hc->reader);
    // shutdown closes the connection and returns its reader without sending a close frame; the
    // record stays in the active list until cleanupConn.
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

TEST_F(Dispatch, CleanupReturnsTheHandshakeState) {
    Config cfg;
    cfg.handshake.count = 1;
    build(cfg);
    end();
    // A second record in the handshake state, with its own dup of the peer fd, takes the one
    // handshake state from the pool the way an upgrade step would.
    HandlerConn* pending = *worker.worker.conn_manager.add(::dup(peer.get()), {}, HandlerConn::State::handshake);
    handshake::Pool& pool = *state.handshake_pool;
    pending->handshake = pool.states[--pool.available];
    EXPECT_EQ(worker.worker.conn_manager.pending.len, 1u);
    (void)pending->conn.close();
    // cleanupConn removes the record from the pending list and gives the handshake state back, so
    // available returns to 1.
    worker.cleanupConn(*pending);
    EXPECT_EQ(worker.worker.conn_manager.pending.len, 0u);
    EXPECT_EQ(pool.available, 1u);
}

TEST_F(Dispatch, DeinitTearsDownListedRecords) {
    const Bytes whole = frame(0x81, bytes("abc"));
    send(Bytes(whole.begin(), whole.begin() + 3));
    EXPECT_TRUE(serve());
    // The record is left listed while holding a reader, so worker.deinit alone must free both.
    hc = nullptr;  // left listed, with a reader: deinit must release it (LSan checks)
    worker.deinit();
}

}  // namespace
}  // namespace tarvik::websocket::server

namespace tarvik::websocket {
namespace {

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
        SCOPED_TRACE(c.name);
        // The string's bytes are viewed as a span of std::byte without copying.
        EXPECT_EQ(isValidUtf8(std::as_bytes(std::span(c.bytes.data(), c.bytes.size()))), c.valid);
    }
}

// Shutdown on the loop thread while a pool thread dispatches the same
// record: the reader and the socket never go away beneath the dispatch.
TEST(WorkerThreads, ShutdownWhileDispatching) {
    server::WorkerState state;
    server::Config cfg;
    // A small pool of one buffer means the dispatch's reader and the one shutdown returns are the
    // same buffer, checked by idle() at the end.
    cfg.buffers.small_pool = 1;
    cfg.buffers.small_size = 64;
    ASSERT_TRUE(state.init(std::pmr::new_delete_resource(), cfg));
    server::Worker worker;
    ASSERT_TRUE(worker.init(std::pmr::new_delete_resource(), state));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd peer(fds[1]);
    server::HandlerConn* hc = *worker.worker.conn_manager.add(fds[0], {});
    const testing::Bytes ping = testing::frame(0x89, testing::bytes("p"));
    std::vector<std::byte> thread_buf(256);
    std::atomic<int> rounds{0};
    // Each round writes a one-byte ping, ignoring a full buffer, then dispatches it; the thread
    // stops only when a dispatch reports close.
    std::thread pool_thread([&] {
        for (;;) {
            (void)::write(peer.get(), ping.data(), ping.size());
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
}  // namespace tarvik::websocket
