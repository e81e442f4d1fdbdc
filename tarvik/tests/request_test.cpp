/*
 * Tests that a parsed request is exposed correctly as a Request. They check its fields, its
 * keep-alive decision and body reading from the parse buffer, from a pooled buffer or lazily from
 * the socket. The Parsed helper feeds input in chunks to State::parse over a socketpair, and
 * Request::fromState wraps the result. Each body reader comes from reader(timeout), and for a lazy
 * body it puts the socket in blocking mode with a receive time-out. The last test builds the
 * Request from a worker::HTTPConn, whose requestDone restores non-blocking mode and clears the
 * parse state.
 */
#include <tarvik/fd.hpp>
#include <tarvik/request.hpp>
#include <tarvik/worker/http_conn.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvik/testing/socket_pair.hpp>

#include "support/chunk_reader.hpp"

namespace tarvik::request {
namespace {

using testing::ChunkReader;

// A parser state over a socketpair, holding one parsed request.
struct Parsed {
    buffer::Pool pool;
    Arena conn_arena, req_arena;
    State state;
    // The pair starts non-blocking, so a test can see when a body reader switches our end to
    // blocking mode.
    testing::SocketPair sockets{SOCK_NONBLOCK};

    // With `split_head` the head arrives alone and any body in a second read.
    explicit Parsed(std::string_view input, config::Config::Request cfg = {}, bool split_head = true) {
        EXPECT_TRUE(pool.init(std::pmr::new_delete_resource(), 1, 65536));
        EXPECT_TRUE(state.init(conn_arena, pool, cfg));
        // For "POST ...\r\n\r\nhello world" the first chunk ends just after the blank line and the
        // second is "hello world". When nothing follows the head, head_end + 4 equals the size and
        // the input stays one chunk.
        const auto head_end = input.find("\r\n\r\n");
        std::vector<std::string_view> chunks = {input};
        if (split_head && head_end != std::string_view::npos && head_end + 4 < input.size()) {
            chunks = {input.substr(0, head_end + 4), input.substr(head_end + 4)};
        }
        ChunkReader reader(chunks);
        for (;;) {
            // The descriptor is -1 here, while the connection test passes its stream, and its
            // 100-continue reply appears on the peer.
            auto r = state.parse(reader, req_arena, -1);
            EXPECT_TRUE(r.has_value());
            // A false result means the parser wants more input, so the loop goes on. It stops on
            // an error, on a complete request, or once the chunks run out.
            if (!r || *r || reader.exhausted()) {
                break;
            }
        }
    }
    ~Parsed() { state.deinit(); }

    Request request() {
        // The Request is built over our end of the pair with a fixed IPv4 address, so tests can
        // check the socket's mode and the address family.
        return Request::fromState(&req_arena, state, sockets.ours.get(), config::SocketAddress::ipv4(0x7f000001, 80));
    }
    bool nonBlocking() const { return (::fcntl(sockets.ours.get(), F_GETFL) & O_NONBLOCK) != 0; }
};

// Reads `piece` bytes at a time until a zero-length read and joins them. An error fails the test
// and also ends the loop, returning what was read so far.
std::string readAll(Request::Reader& r, std::size_t piece) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        const auto n = r.read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) {
            return out;
        }
        out.append(buf.data(), *n);
    }
}

TEST(Request, ViewsOfTheParsedRequest) {
    Parsed p("PROPFIND /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n");
    const Request r = p.request();
    // A method outside the known set comes back as OTHER, with its text kept in method_string.
    EXPECT_EQ(r.method, Method::OTHER);
    EXPECT_EQ(r.method_string, "PROPFIND");
    EXPECT_EQ(r.url.raw, "/a/b?x=1&y");
    EXPECT_EQ(r.url.path, "/a/b");
    EXPECT_EQ(r.url.query, "x=1&y");
    EXPECT_EQ(r.protocol, Protocol::HTTP11);
    EXPECT_EQ(r.headers->get("host"), "h");
    EXPECT_EQ(r.headers, &p.state.headers);
    EXPECT_EQ(r.params, &p.state.params);
    EXPECT_FALSE(r.body_buffer);
    EXPECT_FALSE(r.qs_read || r.fd_read);
    EXPECT_EQ(r.route_data, nullptr);
    // spare is the unparsed tail of the parser's buffer, from pos to the end.
    EXPECT_EQ(r.spare.data(), p.state.buf.data() + p.state.pos);
    EXPECT_EQ(r.spare.size(), p.state.buf.size() - p.state.pos);
    EXPECT_EQ(r.address.family(), AF_INET);

    Parsed g("GET / HTTP/1.1\r\n\r\n");
    // For a known method, method_string stays empty.
    EXPECT_TRUE(g.request().method_string.empty());
}

TEST(Request, CanKeepAlive) {
    struct Row {
        std::string name;
        std::string request;
        bool keep;
    };
    // These rows show that only the exact lower-case value "close" in the first Connection header
    // refuses keep-alive for HTTP/1.1, and that HTTP/1.0 is never kept alive here.
    const std::vector<Row> rows = {
        {"Http11NoHeader", "GET / HTTP/1.1\r\n\r\n", true},
        {"Http11Close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"Http11CloseCapital", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
        {"Http11CloseUpper", "GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", true},
        {"Http11CloseTrailingBlank", "GET / HTTP/1.1\r\nConnection: close \r\n\r\n", true},
        {"Http11CloseList", "GET / HTTP/1.1\r\nConnection: close, TE\r\n\r\n", true},
        {"Http11FirstHeaderCounts", "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
        {"Http11FirstHeaderClose", "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
        {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"Http10NoHeader", "GET / HTTP/1.0\r\n\r\n", false},
        // Bytes beyond the request in its read are dropped at reset: close.
        {"Http11Pipelined", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // split_head is false so the whole input, including a pipelined second request, arrives in
        // one read.
        Parsed p(row.request, {}, false);
        EXPECT_EQ(p.request().canKeepAlive(), row.keep);
    }
}

TEST(RequestReader, StaticBodyNeverTouchesTheSocket) {
    Parsed p("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world");
    Request r = p.request();
    ASSERT_TRUE(r.body_buffer);
    // The body came with the head, so this reader serves it from body_buffer, and the socket stays
    // non-blocking, as checked below.
    auto reader = r.reader(2000).value();
    char empty_probe[1];
    EXPECT_EQ(reader.read(std::span<char>(empty_probe, 0)), Result<std::size_t>(0));  // empty destination
    EXPECT_EQ(readAll(reader, 4096), "hello world");
    EXPECT_TRUE(p.nonBlocking());
    // Each reader starts again at the first body byte.
    auto again = r.reader(2000).value();
    EXPECT_EQ(readAll(again, 3), "hello world");
}

TEST(RequestReader, PooledBodyHandsOutExactlyItsLength) {
    const std::string body(5000, 'x');
    Parsed p("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body);
    Request r = p.request();
    ASSERT_EQ(r.body_buffer->type, buffer::Buffer::Type::pooled);
    // The pooled buffer is larger than the body, so the reader must stop at Content-Length rather
    // than at the end of the buffer.
    ASSERT_GT(r.body_buffer->data.size(), 5000u);
    auto reader = r.reader(100).value();
    EXPECT_EQ(readAll(reader, 4096), body);
}

TEST(RequestReader, LazyBodyReadsTheSocketInBlockingMode) {
    config::Config::Request cfg;
    cfg.lazy_read_size = 100;
    Parsed p("PUT / HTTP/1.1\r\nContent-Length: 10010\r\n\r\n0123456789", cfg, false);
    Request r = p.request();
    // With lazy_read_size 100 only the 10 bytes that came with the head are buffered: 10010 - 10 =
    // 10000 remain on the socket.
    ASSERT_EQ(r.unread_body, 10000u);
    const std::string rest(10000, 'r');
    ASSERT_EQ(::write(p.sockets.peer.get(), rest.data(), rest.size()), 10000);

    auto reader = r.reader(2500).value();
    EXPECT_FALSE(p.nonBlocking());
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(p.sockets.ours.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The 2500 ms time-out becomes SO_RCVTIMEO of 2 s and 500000 us.
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);

    char buf[4096];
    EXPECT_EQ(reader.read(buf), Result<std::size_t>(10));  // the buffered bytes, alone
    std::vector<std::size_t> counts;
    for (;;) {
        const std::size_t n = reader.read(buf).value();
        if (n == 0) {
            break;
        }
        counts.push_back(n);
    }
    // The 10000 socket bytes come in reads capped by the 4096-byte buffer: 4096 + 4096 + 1808.
    EXPECT_EQ(counts, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(r.unread_body, 0u);
}

TEST(RequestReader, TimeoutAndPeerShutdown) {
    config::Config::Request cfg;
    cfg.lazy_read_size = 1;
    Parsed p("PUT / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", cfg);
    Request r = p.request();
    EXPECT_TRUE(p.nonBlocking());
    auto quick = r.reader(20).value();
    EXPECT_FALSE(p.nonBlocking());
    char buf[64];
    // No data is pending, so the 20 ms receive time-out ends the blocking read as WouldBlock.
    EXPECT_EQ(quick.read(buf).error(), Error::WouldBlock);  // the receive time-out
    ASSERT_EQ(::write(p.sockets.peer.get(), "abc", 3), 3);
    EXPECT_EQ(quick.read(buf), Result<std::size_t>(3));
    EXPECT_EQ(r.unread_body, 97u);
    ASSERT_EQ(::shutdown(p.sockets.peer.get(), SHUT_WR), 0);
    // After the peer's shutdown a read returns 0, but unread_body still counts the 97 bytes never
    // sent.
    EXPECT_EQ(quick.read(buf), Result<std::size_t>(0));
    EXPECT_EQ(r.unread_body, 97u);  // the end of the peer is not the end of the body
}

TEST(RequestReader, StreamIntoAWriter) {
    config::Config::Request cfg;
    cfg.lazy_read_size = 1;
    Parsed p("PUT / HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", cfg, false);
    Request r = p.request();
    ASSERT_EQ(::write(p.sockets.peer.get(), "cdef", 4), 4);
    auto reader = r.reader(1000).value();
    char out[16];
    io::FixedWriter w(out);
    io::Reader& iface = reader;
    EXPECT_TRUE(iface.buffered().empty());
    // The limit caps each call. A limit of 1 gives "a", the next call drains the buffered "b",
    // then the socket yields "cdef", and past the 6 body bytes the reader reports EndOfStream.
    EXPECT_EQ(iface.stream(w, 1), Result<std::size_t>(1));
    EXPECT_EQ(iface.stream(w, 100), Result<std::size_t>(1));
    EXPECT_EQ(iface.stream(w, 100), Result<std::size_t>(4));
    EXPECT_EQ(iface.stream(w, 100).error(), Error::EndOfStream);
    EXPECT_EQ(std::string(w.buffered().data(), w.end), "abcdef");
    char vec_buf[4];
    const std::span<char> vec[] = {vec_buf};
    EXPECT_EQ(iface.readVec(vec).error(), Error::EndOfStream);

    io::FixedWriter full(std::span<char>(out, 0));
    auto fresh = r.reader(1000).value();
    // A fresh reader starts again at the first body byte, and a writer with no room makes stream
    // fail with WriteFailed.
    EXPECT_EQ(fresh.stream(full, 10).error(), Error::WriteFailed);
}

TEST(RequestReader, SocketErrorIsReadFailedThroughTheInterface) {
    config::Config::Request cfg;
    cfg.lazy_read_size = 1;
    Parsed p("PUT / HTTP/1.1\r\nContent-Length: 6\r\n\r\n", cfg);
    Request r = p.request();
    auto reader = r.reader(10).value();
    char out[16];
    io::FixedWriter w(out);
    // Over 10 ms nothing arrives. Here stream reports the timed-out socket read as ReadFailed,
    // where read returned WouldBlock.
    EXPECT_EQ(reader.stream(w, 16).error(), Error::ReadFailed);  // timed out
}

TEST(Request, ThroughTheConnectionRecord) {
    config::Config config;
    config.request.lazy_read_size = 64;
    buffer::Pool pool;
    ASSERT_TRUE(pool.init(std::pmr::new_delete_resource(), 1, 1024));
    worker::HTTPConn conn(std::pmr::new_delete_resource());
    ASSERT_TRUE(conn.init(pool, config));
    testing::SocketPair sockets(SOCK_NONBLOCK);
    conn.stream = sockets.ours.get();
    // The recorded flags still include O_NONBLOCK, the mode requestDone returns to.
    conn.socket_flags = static_cast<std::uint64_t>(::fcntl(sockets.ours.get(), F_GETFL));
    conn.address = config::SocketAddress::ipv4(0x0a000001, 4242);

    // The interim reply goes to the connection's socket; the body stays there.
    const std::string_view head = "PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(::write(sockets.peer.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    io::SocketReader reader(conn.stream);
    // Parsing finishes at the end of the head. The Expect header makes the parser write kContinue
    // to conn.stream before any body is read.
    ASSERT_EQ(conn.req_state.parse(reader, conn.req_arena, conn.stream), Result<bool>(true));
    char reply[64];
    ASSERT_EQ(::read(sockets.peer.get(), reply, sizeof reply), static_cast<ssize_t>(State::kContinue.size()));
    EXPECT_EQ(std::string_view(reply, State::kContinue.size()), State::kContinue);

    // Request::init also links the connection, so the reader can switch the socket's mode through
    // the record.
    Request r = Request::init(&conn.req_arena, conn.req_state, conn.stream, conn.address, conn);
    EXPECT_EQ(r.conn, &conn);
    EXPECT_EQ(r.url.path, "/up");
    EXPECT_EQ(r.unread_body, 100u);
    EXPECT_EQ(std::memcmp(&r.address.storage, &conn.address.storage, sizeof r.address.storage), 0);

    const std::string body(100, 'b');
    ASSERT_EQ(::write(sockets.peer.get(), body.data(), body.size()), 100);
    auto body_reader = r.reader(1000).value();
    EXPECT_EQ(conn._io_mode, worker::HTTPConn::IOMode::blocking);  // switched through the record
    EXPECT_EQ(readAll(body_reader, 4096), body);

    // requestDone puts the socket back in non-blocking mode and empties the parse state (len 0)
    // for the next request.
    ASSERT_TRUE(conn.requestDone(8192, true));
    EXPECT_EQ(conn._io_mode, worker::HTTPConn::IOMode::nonblocking);
    EXPECT_EQ(conn.req_state.len, 0u);
    conn.deinit();
}

}  // namespace
}  // namespace tarvik::request
