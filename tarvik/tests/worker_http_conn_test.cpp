/*
 * Drives HTTPConn's socket writes over a nonblocking socket pair. Writes start nonblocking; once
 * the send buffer fills, the connection switches the socket to blocking with a send timeout, and
 * requestDone switches it back when asked. The mode switches record the current mode in _io_mode
 * and skip fcntl when it already matches. Reader threads on the peer end take in the output so
 * large or stalled writes can finish.
 */
#include <tarvik/worker/http_conn.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <tarvik/testing/signal.hpp>
#include <tarvik/testing/socket_pair.hpp>

namespace tarvik::worker {
namespace {

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn_.stream = sockets_.ours.get();
        // socket_flags keeps the descriptor's starting flags for the mode switches to restore. The
        // pair is built nonblocking, so O_NONBLOCK must be set.
        conn_.socket_flags = static_cast<std::uint64_t>(::fcntl(sockets_.ours.get(), F_GETFL));
        ASSERT_NE(conn_.socket_flags & O_NONBLOCK, 0u);
    }

    bool socketBlocks() const { return (::fcntl(sockets_.ours.get(), F_GETFL) & O_NONBLOCK) == 0; }

    // Fills our send buffer until a write would block; gives the bytes sent.
    std::size_t fillSendBuffer() {
        const std::string chunk(4096, 'f');
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::send(sockets_.ours.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                // The loop ends on failure, which for a full nonblocking buffer must be EAGAIN;
                // any other errno fails the test.
                EXPECT_EQ(errno, EAGAIN);
                return total;
            }
            total += static_cast<std::size_t>(n);
        }
    }

    // Reads exactly `n` bytes from the peer on a thread of its own.
    std::thread reader(std::size_t n, std::string& out) {
        return std::thread([this, n, &out] {
            char buf[65536];
            while (out.size() < n) {
                ssize_t got = ::read(sockets_.peer.get(), buf, std::min(sizeof(buf), n - out.size()));
                if (got > 0) {
                    out.append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EAGAIN) {
                    return;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    }

    // Reads exactly `n` bytes from the peer, but only once the writer has
    // switched the socket to blocking mode, so the switch is sure to have
    // been needed. The bound only ends a hang (a writer that never switches
    // then fails the test's mode check).
    std::thread readerOnceBlocking(std::size_t n, std::string& out) {
        return std::thread([this, n, &out] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Nothing is drained while waiting here, so a flag change proves the writer switched
            // while the buffer was still full.
            while (!socketBlocks() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            reader(n, out).join();
        });
    }

    static std::string pattern(std::size_t n, char seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) {
            // Bytes cycle through 23 values from seed, so a run of bytes lost or repeated at any
            // length that is not a multiple of 23 shifts the cycle and breaks equality.
            s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
        }
        return s;
    }

    testing::SocketPair sockets_{SOCK_NONBLOCK | SOCK_CLOEXEC};
    HTTPConn conn_{std::pmr::new_delete_resource()};
};

TEST_F(SocketTest, ModeSwitchesOnlyOncePerDirection) {
    ASSERT_TRUE(conn_.blockingMode().has_value());
    EXPECT_TRUE(socketBlocks());
    EXPECT_EQ(conn_._io_mode, HTTPConn::IOMode::blocking);
    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(::getsockopt(sockets_.ours.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    // The send timeout in seconds must equal kBlockingSendTimeout, so a stalled blocking write
    // ends rather than hangs.
    EXPECT_EQ(tv.tv_sec, HTTPConn::kBlockingSendTimeout.count());

    // A second call must not touch the socket: undo the mode behind its back.
    ASSERT_EQ(::fcntl(sockets_.ours.get(), F_SETFL, static_cast<int>(conn_.socket_flags)), 0);
    // _io_mode still says blocking, so this call returns without touching the socket and leaves it
    // nonblocking.
    ASSERT_TRUE(conn_.blockingMode().has_value());
    EXPECT_FALSE(socketBlocks());

    ASSERT_EQ(::fcntl(sockets_.ours.get(), F_SETFL, static_cast<int>(conn_.socket_flags) & ~O_NONBLOCK), 0);
    // The socket was made blocking behind its back, but _io_mode also says blocking, so this call
    // does switch back.
    ASSERT_TRUE(conn_.nonblockingMode().has_value());
    EXPECT_FALSE(socketBlocks());
    ASSERT_EQ(::fcntl(sockets_.ours.get(), F_SETFL, static_cast<int>(conn_.socket_flags) & ~O_NONBLOCK), 0);
    ASSERT_TRUE(conn_.nonblockingMode().has_value());
    EXPECT_TRUE(socketBlocks());
}

TEST_F(SocketTest, RequestDoneRevertsBlockingOnlyWhenAsked) {
    ASSERT_TRUE(conn_.blockingMode().has_value());
    ASSERT_NE(conn_.req_arena.tryAllocate(100000), nullptr);
    // Passing false keeps blocking mode, yet the arena is still cut back to at most 8192 bytes
    // after the 100000-byte allocation.
    ASSERT_TRUE(conn_.requestDone(8192, false).has_value());
    EXPECT_TRUE(socketBlocks());
    EXPECT_LE(conn_.req_arena.capacity(), 8192u);
    ASSERT_TRUE(conn_.requestDone(8192, true).has_value());
    EXPECT_FALSE(socketBlocks());
    EXPECT_EQ(conn_._io_mode, HTTPConn::IOMode::nonblocking);
}

TEST_F(SocketTest, WriteAllSwitchesToBlockingAndDeliversEverything) {
    // The full buffer forces writeAll off the nonblocking path at once. The reader waits for the
    // switch, then takes the filler bytes and the 1 MiB payload.
    const std::size_t filled = fillSendBuffer();
    const std::string payload = pattern(1 << 20, 'a');
    std::string got;
    std::thread t = readerOnceBlocking(filled + payload.size(), got);
    ASSERT_TRUE(conn_.writeAll(payload).has_value());
    t.join();
    ASSERT_EQ(got.size(), filled + payload.size());
    EXPECT_TRUE(got.substr(filled) == payload);
    EXPECT_EQ(conn_._io_mode, HTTPConn::IOMode::blocking);
    // requestDone(0, true) puts back exactly the flags saved in SetUp.
    ASSERT_TRUE(conn_.requestDone(0, true).has_value());
    EXPECT_EQ(static_cast<std::uint64_t>(::fcntl(sockets_.ours.get(), F_GETFL)), conn_.socket_flags);
}

TEST_F(SocketTest, BlockingWriteThatStallsTimesOut) {
    fillSendBuffer();
    ASSERT_TRUE(conn_.blockingMode().has_value());
    // The real limit is ten seconds; a short one shows the same path.
    const timeval short_timeout{.tv_sec = 0, .tv_usec = 50000};
    ASSERT_EQ(::setsockopt(sockets_.ours.get(), SOL_SOCKET, SO_SNDTIMEO, &short_timeout, sizeof(short_timeout)), 0);
    // The peer never reads and the buffer is full, so the blocking send waits out SO_SNDTIMEO and
    // writeAll reports Timeout.
    auto res = conn_.writeAll(std::string(100, 'z'));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), Error::Timeout);

    std::string header(100, 'h');
    // An empty trailing range is accepted; the header still cannot fit, so the vectored path times
    // out as well.
    iovec ranges[] = {{header.data(), header.size()}, {nullptr, 0}};
    auto vec = conn_.writeAllIOVec(ranges);
    ASSERT_FALSE(vec.has_value());
    EXPECT_EQ(vec.error(), Error::Timeout);
}

TEST_F(SocketTest, WriteToGonePeerFails) {
    const testing::ScopedSignalAction pipe(SIGPIPE, SIG_DFL);  // an error, not a signal
    sockets_.peer.reset();
    // writeAll reports the closed peer as BrokenPipe while writeAllIOVec reports WriteFailed.
    // Neither ends the process, even with SIGPIPE at its default action.
    auto res = conn_.writeAll(std::string(10, 'z'));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), Error::BrokenPipe);
    std::string header(10, 'h');
    iovec ranges[] = {{header.data(), header.size()}};
    auto vec = conn_.writeAllIOVec(ranges);
    ASSERT_FALSE(vec.has_value());
    EXPECT_EQ(vec.error(), Error::WriteFailed);
}

TEST_F(SocketTest, SmallResponseGoesOutAtTheFlush) {
    std::string header = pattern(100, 'H');
    iovec ranges[] = {{header.data(), header.size()}, {nullptr, 0}};
    ASSERT_TRUE(conn_.writeAllIOVec(ranges).has_value());
    char buf[256];
    ASSERT_EQ(::read(sockets_.peer.get(), buf, sizeof(buf)), 100);
    EXPECT_EQ(std::string(buf, 100), header);
    EXPECT_EQ(conn_._io_mode, HTTPConn::IOMode::nonblocking);
}

TEST_F(SocketTest, VectoredWritesResumePartialRanges) {
    struct Row {
        const char* name;
        std::size_t header, body;
    };
    // The rows put the overflow in different places: the body just past the buffer, the body far
    // beyond what the socket holds, or the header alone. A partial write can then stop inside
    // either range.
    const Row rows[] = {
        {"body just over the buffer", 120, 4097},
        {"body far over the socket buffer", 300, 3 << 20},
        {"header alone over the buffer", 5000, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string header = pattern(row.header, 'A');
        std::string body = pattern(row.body, 'b');
        std::string got;
        std::thread t = reader(row.header + row.body, got);
        iovec ranges[] = {{header.data(), header.size()}, {body.data(), body.size()}};
        ASSERT_TRUE(conn_.writeAllIOVec(ranges).has_value());
        t.join();
        EXPECT_EQ(got.size(), header.size() + body.size());
        EXPECT_TRUE(got == header + body);
        // Resets to nonblocking so each row starts in the same mode.
        ASSERT_TRUE(conn_.requestDone(0, true).has_value());
    }
}

TEST_F(SocketTest, FullSendBufferAtTheFinalFlushSwitchesToBlocking) {
    // A single 200-byte range would normally go out at once, but the filled buffer makes the final
    // flush switch to blocking and wait for the reader.
    const std::size_t filled = fillSendBuffer();
    std::string header = pattern(200, 'Q');
    std::string got;
    std::thread t = readerOnceBlocking(filled + header.size(), got);
    iovec ranges[] = {{header.data(), header.size()}};
    ASSERT_TRUE(conn_.writeAllIOVec(ranges).has_value());
    t.join();
    ASSERT_EQ(got.size(), filled + header.size());
    EXPECT_EQ(got.substr(filled), header);
    EXPECT_EQ(conn_._io_mode, HTTPConn::IOMode::blocking);
}

}  // namespace
}  // namespace tarvik::worker
