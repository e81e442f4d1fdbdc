#include <tarvik/fd.hpp>
#include <tarvik/io.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

namespace tarvik::io {
namespace {

struct SocketPair {
    UniqueFd ours, peer;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
};

TEST(SocketReader, ReadsStraightIntoTheCallersSlices) {
    SocketPair sp;
    SocketReader reader(sp.ours.get());
    EXPECT_TRUE(reader.buffer.empty());
    std::array<char, 4> a{};
    std::array<char, 8> b{};
    const std::span<char> vec[] = {a, b};
    EXPECT_EQ(reader.readVec(vec), Result<std::size_t>(0));  // nothing yet: would block
    ASSERT_EQ(::write(sp.peer.get(), "abcdefg", 7), 7);
    EXPECT_EQ(reader.readVec(vec), Result<std::size_t>(7));
    EXPECT_EQ(std::string(a.data(), 4), "abcd");
    EXPECT_EQ(std::string(b.data(), 3), "efg");
    const std::span<char> none[] = {std::span<char>()};
    EXPECT_EQ(reader.readVec(none), Result<std::size_t>(0));  // no room: socket untouched
    sp.peer.reset();
    EXPECT_EQ(reader.readVec(vec).error(), Error::EndOfStream);
    EXPECT_FALSE(reader.socketError());
}

TEST(SocketReader, StreamAndDiscard) {
    SocketPair sp;
    SocketReader reader(sp.ours.get());
    ASSERT_EQ(::write(sp.peer.get(), "0123456789", 10), 10);
    std::array<char, 4> out{};
    FixedWriter w(out);
    EXPECT_EQ(reader.stream(w, 3), Result<std::size_t>(3));
    EXPECT_EQ(std::string(w.buffered().data(), w.end), "012");
    EXPECT_EQ(reader.discard(5), Result<std::size_t>(5));
    EXPECT_EQ(reader.stream(w, 10), Result<std::size_t>(1));  // the writer had one byte of room
    EXPECT_EQ(reader.stream(w, 10).error(), Error::WriteFailed);
}

TEST(SocketReader, RecordsTheSocketErrorOfAFailedRead) {
    // A TCP peer that aborts (linger 0) makes the read fail with a reset.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server.valid());
    ASSERT_EQ(::write(server.get(), "x", 1), 1);  // unread data at the client makes close send a reset
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    client.reset();

    SocketReader reader(server.get());
    std::array<char, 16> buf{};
    const std::span<char> vec[] = {buf};
    EXPECT_EQ(reader.readVec(vec).error(), Error::ReadFailed);
    EXPECT_EQ(reader.socketError(), Error::ConnectionResetByPeer);
}

TEST(Reader, BufferedBytesComeFirstAndRebaseKeepsThem) {
    // A reader with its own buffer and an exhausted source.
    struct Buffered final : Reader {
        using Reader::Reader;
        Result<std::size_t> stream(Writer&, std::size_t) noexcept override { return fail(Error::EndOfStream); }
    };
    std::array<char, 8> storage{'a', 'b', 'c', 'd', 'e', 0, 0, 0};
    Buffered r{std::span<char>(storage)};
    r.seek = 1;
    r.end = 5;
    std::array<char, 2> x{};
    const std::span<char> vec[] = {x};
    EXPECT_EQ(r.readVec(vec), Result<std::size_t>(2));
    EXPECT_EQ(std::string(x.data(), 2), "bc");
    EXPECT_EQ(r.discard(1), Result<std::size_t>(1));
    ASSERT_TRUE(r.rebase(7).has_value());
    EXPECT_EQ(r.seek, 0u);
    EXPECT_EQ(std::string(r.buffered().data(), r.buffered().size()), "e");
    EXPECT_EQ(r.rebase(9).error(), Error::ReadFailed);
    EXPECT_EQ(r.readVec(vec), Result<std::size_t>(1));
    EXPECT_EQ(r.readVec(vec).error(), Error::EndOfStream);
}

}  // namespace
}  // namespace tarvik::io
