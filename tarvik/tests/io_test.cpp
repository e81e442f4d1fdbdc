/*
 * Checks the descriptor I/O layer against real sockets and pipes. SocketReader fills caller
 * slices, streams into a Writer or discards bytes, and keeps the cause of a failed read. The base
 * Reader serves its own buffered bytes and can rebase them. sendAll and writeAll push whole ranges
 * out. Most tests open non-blocking descriptors, so an empty or full socket shows up as a
 * zero-byte read or a WouldBlock error rather than a hang.
 */
#include <tarvik/fd.hpp>
#include <tarvik/io.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include <tarvik/testing/signal.hpp>
#include <tarvik/testing/socket_pair.hpp>

namespace tarvik::io {
namespace {

TEST(SocketReader, ReadsStraightIntoTheCallersSlices) {
    testing::SocketPair sp(SOCK_NONBLOCK);
    SocketReader reader(sp.ours.get());
    // A fresh SocketReader holds no buffered bytes, so readVec goes straight from the socket into
    // the caller's slices.
    EXPECT_TRUE(reader.buffer.empty());
    std::array<char, 4> a{};
    std::array<char, 8> b{};
    const std::span<char> vec[] = {a, b};
    // On an empty non-blocking socket, readVec returns zero bytes rather than an error.
    EXPECT_EQ(reader.readVec(vec), Result<std::size_t>(0));  // nothing yet: would block
    ASSERT_EQ(::write(sp.peer.get(), "abcdefg", 7), 7);
    // The 7 bytes fill the slices in order: 4 go into `a`, and the other 3 go into the first part
    // of `b`.
    EXPECT_EQ(reader.readVec(vec), Result<std::size_t>(7));
    EXPECT_EQ(std::string(a.data(), 4), "abcd");
    EXPECT_EQ(std::string(b.data(), 3), "efg");
    const std::span<char> none[] = {std::span<char>()};
    // A single empty slice gives no room, so the call returns 0 before the socket is read.
    EXPECT_EQ(reader.readVec(none), Result<std::size_t>(0));  // no room: socket untouched
    sp.peer.reset();
    // Once the peer is closed, a read reports EndOfStream.
    EXPECT_EQ(reader.readVec(vec).error(), Error::EndOfStream);
    // End of stream is not a socket failure, so no socket error is recorded.
    EXPECT_FALSE(reader.socketError());
}

TEST(SocketReader, StreamAndDiscard) {
    testing::SocketPair sp(SOCK_NONBLOCK);
    SocketReader reader(sp.ours.get());
    ASSERT_EQ(::write(sp.peer.get(), "0123456789", 10), 10);
    std::array<char, 4> out{};
    FixedWriter w(out);
    // Of the 10 queued bytes, "012" moves into the 4-byte writer, leaving "3456789" on the socket.
    EXPECT_EQ(reader.stream(w, 3), Result<std::size_t>(3));
    EXPECT_EQ(std::string(w.buffered().data(), w.end), "012");
    // Drops "34567", which leaves "89" unread.
    EXPECT_EQ(reader.discard(5), Result<std::size_t>(5));
    // Only the writer's room bounds this call: 4 minus 3 leaves 1 byte, so only '8' moves.
    EXPECT_EQ(reader.stream(w, 10), Result<std::size_t>(1));  // the writer had one byte of room
    // The writer is now full, so streaming fails with WriteFailed while '9' is still unread.
    EXPECT_EQ(reader.stream(w, 10).error(), Error::WriteFailed);
}

TEST(SocketReader, RecordsTheSocketErrorOfAFailedRead) {
    // A TCP peer that aborts (linger 0) makes the read fail with a reset.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr has sin_port 0, so the kernel picks a free loopback port, and getsockname reads it back
    // for connect.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(::write(server.get(), "x", 1), 1);  // unread data at the client makes close send a reset
    // Linger on with a zero timeout is the abortive close the comment above describes.
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    client.reset();

    SocketReader reader(server.get());
    std::array<char, 16> buf{};
    const std::span<char> vec[] = {buf};
    // The read itself reports only the generic ReadFailed; the specific cause comes from
    // socketError.
    EXPECT_EQ(reader.readVec(vec).error(), Error::ReadFailed);
    EXPECT_EQ(reader.socketError(), Error::ConnectionResetByPeer);
}

TEST(Reader, BufferedBytesComeFirstAndRebaseKeepsThem) {
    // A reader with its own buffer and an exhausted source.
    struct Buffered final : Reader {
        using Reader::Reader;
        // The source is already exhausted, so only the bytes placed in the buffer can be read.
        Result<std::size_t> stream(Writer&, std::size_t) noexcept override { return fail(Error::EndOfStream); }
    };
    std::array<char, 8> storage{'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    Buffered r{std::span<char>(storage)};
    // seek 1 and end 5 make the unread window storage[1..5), which is "bcde".
    r.seek = 1;
    r.end = 5;
    std::array<char, 2> x{};
    const std::span<char> vec[] = {x};
    // x has room for 2 bytes, so "bc" comes out and seek moves to 3.
    EXPECT_EQ(r.readVec(vec), Result<std::size_t>(2));
    EXPECT_EQ(std::string(x.data(), 2), "bc");
    // Drops 'd' from the buffer, so seek is 4 and only 'e' is left.
    EXPECT_EQ(r.discard(1), Result<std::size_t>(1));
    // Rebasing moves the unread 'e' to the front of storage, so seek goes back to 0.
    ASSERT_TRUE(r.rebase(7).has_value());
    EXPECT_EQ(r.seek, 0u);
    EXPECT_EQ(std::string(r.buffered().data(), r.buffered().size()), "e");
    // Asking for 9 in an 8-byte buffer fails with ReadFailed.
    EXPECT_EQ(r.rebase(9).error(), Error::ReadFailed);
    // The buffered 'e' still comes first. The next call reaches the exhausted source and gets
    // EndOfStream.
    EXPECT_EQ(r.readVec(vec), Result<std::size_t>(1));
    EXPECT_EQ(r.readVec(vec).error(), Error::EndOfStream);
}

// Reads what has arrived on `fd` (non-blocking) until `want` bytes are in.
std::string drainPeer(int fd, std::size_t want) {
    std::string got;
    char buf[65536];
    // The loop stops at `want` bytes, at end of file, or on -1 from a drained non-blocking
    // descriptor, so it can return fewer bytes than `want`.
    while (got.size() < want) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(SendAll, SendsEveryRangeAndSkipsEmptyOnes) {
    testing::SocketPair sp(SOCK_NONBLOCK);
    std::string a = "head", b, c = "body";
    iovec iov[] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}, {b.data(), 0}};
    std::span<iovec> ranges(iov);
    ASSERT_TRUE(sendAll(sp.ours.get(), ranges).has_value());
    // On success sendAll has consumed the caller's span, so `ranges` ends up empty.
    EXPECT_TRUE(ranges.empty());
    EXPECT_EQ(drainPeer(sp.peer.get(), 8), "headbody");
    // An empty span succeeds without sending anything.
    EXPECT_TRUE(sendAll(sp.ours.get(), std::span<const char>()).has_value());  // nothing to send
}

TEST(SendAll, AFullSocketLeavesTheUnsentTail) {
    testing::SocketPair sp(SOCK_NONBLOCK);
    // 8 << 20 is 8388608 bytes, and no one reads the peer during the call.
    const std::string big(8 << 20, 'x');  // far beyond any socket buffer
    iovec iov[] = {{const_cast<char*>(big.data()), big.size()}};
    std::span<iovec> ranges(iov);
    EXPECT_EQ(sendAll(sp.ours.get(), ranges).error(), Error::WouldBlock);
    ASSERT_EQ(ranges.size(), 1u);
    // The bytes sent are the total minus the length left in the one unsent range.
    const std::size_t sent = big.size() - ranges.front().iov_len;
    EXPECT_GT(sent, 0u);
    // The range's base pointer has moved forward by exactly the bytes already sent, so a retry
    // resumes there.
    EXPECT_EQ(static_cast<const char*>(ranges.front().iov_base), big.data() + sent);
    EXPECT_EQ(drainPeer(sp.peer.get(), sent).size(), sent);
}

TEST(SendAll, ClosedPeerIsAnErrorNotASignal) {
    const testing::ScopedSignalAction pipe(SIGPIPE, SIG_DFL);  // a SIGPIPE ends the test program
    testing::SocketPair sp;
    sp.peer.reset();
    // With SIGPIPE at its default action the test would end if the signal were raised, so passing
    // shows the closed peer comes back as BrokenPipe.
    EXPECT_EQ(sendAll(sp.ours.get(), std::string_view("x")).error(), Error::BrokenPipe);
}

TEST(WriteAll, WritesEveryByteToAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    const std::string text(1000, 'y');
    ASSERT_TRUE(writeAll(out.get(), text).has_value());
    EXPECT_EQ(drainPeer(in.get(), text.size()), text);
    in.reset();
    // With the read end closed, writing fails with BrokenPipe.
    EXPECT_EQ(writeAll(out.get(), text).error(), Error::BrokenPipe);
}

}  // namespace
}  // namespace tarvik::io
