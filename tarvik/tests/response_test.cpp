// The response writer: header block bytes for every content type and the
// edges of the wire form, decimal formatting, the header store's lifetime.
#include <tarvik/arena.hpp>
#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/fd.hpp>
#include <tarvik/response.hpp>
#include <tarvik/testing/socket_pair.hpp>
#include <tarvik/worker/http_conn.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarvik {
namespace {

using response::Response;

// One-field record whose described member gives the JSON bodies in these tests, `{"status":"OK"}`,
// which is 15 bytes.
struct Status {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (status))

// A connection record over one end of a socket pair; the test reads what
// the response sends from the other end.
struct Fixture {
    // The default of 16 becomes the header store's `max_header_count`.
    // `HeaderStoreIsSharedButCountIsPerResponse` depends on that number to show the seventeenth
    // header being dropped.
    explicit Fixture(std::uint64_t header_capacity = 16) {
        conn.stream = sockets.ours.get();
        // Copies the socket's status flags, which include the non-blocking flag set on the pair,
        // into the connection record.
        conn.socket_flags = static_cast<std::uint64_t>(::fcntl(sockets.ours.get(), F_GETFL));
        // The store's arrays come from the connection arena. A failed init would leave every
        // response here without a header store, so the failure is reported.
        EXPECT_TRUE(conn.res_state.init(conn.conn_arena, {.max_header_count = header_capacity}).has_value());
    }
    // Every response built here shares the same connection and header store, so one fixture can
    // serve several responses in a row. Tests that need a bounded allocator call the constructor
    // directly instead.
    Response make() { return Response::init(&arena, conn, conn.res_state); }

    // Everything the peer has been sent so far.
    std::string received() const { return sockets.readPeer(); }

    // Non-blocking, so a full send buffer gives EAGAIN instead of stalling.
    // `LargeBodyGoesOutWhole` relies on this, and its reader thread gets EAGAIN on an empty socket
    // rather than blocking.
    testing::SocketPair sockets{SOCK_NONBLOCK | SOCK_CLOEXEC};
    // The connection record is built over the global new/delete resource.
    worker::HTTPConn conn{std::pmr::new_delete_resource()};
    Arena arena;
};

// Returns the header block as a string. On failure it returns `"<error>"`, so the caller's
// comparison fails visibly instead of dereferencing an empty result.
std::string head(Response& res) {
    auto block = res.prepareHeader();
    EXPECT_TRUE(block.has_value());
    return block ? std::string(*block) : std::string("<error>");
}

// Each row's index must equal the enum's numeric value, so a new content type goes in at its own
// position and the count of 25 changes with it. The status line carries no reason phrase, and the
// one-byte body "x" gives `Content-Length: 1`.
TEST(Response, ContentTypeLines) {
    struct Row {
        ContentType type;
        std::string_view line;
    };
    const Row rows[] = {
        {ContentType::BINARY, "Content-Type: application/octet-stream\r\n"},
        {ContentType::CSS, "Content-Type: text/css; charset=UTF-8\r\n"},
        {ContentType::CSV, "Content-Type: text/csv; charset=UTF-8\r\n"},
        {ContentType::EOT, "Content-Type: application/vnd.ms-fontobject\r\n"},
        {ContentType::EVENTS, "Content-Type: text/event-stream; charset=UTF-8\r\n"},
        {ContentType::GIF, "Content-Type: image/gif\r\n"},
        {ContentType::GZ, "Content-Type: application/gzip\r\n"},
        {ContentType::HTML, "Content-Type: text/html; charset=UTF-8\r\n"},
        {ContentType::ICO, "Content-Type: image/vnd.microsoft.icon\r\n"},
        {ContentType::JPG, "Content-Type: image/jpeg\r\n"},
        {ContentType::JS, "Content-Type: text/javascript; charset=UTF-8\r\n"},
        {ContentType::JSON, "Content-Type: application/json; charset=UTF-8\r\n"},
        {ContentType::OTF, "Content-Type: font/otf\r\n"},
        {ContentType::PDF, "Content-Type: application/pdf\r\n"},
        {ContentType::PNG, "Content-Type: image/png\r\n"},
        {ContentType::SVG, "Content-Type: image/svg+xml\r\n"},
        {ContentType::TAR, "Content-Type: application/x-tar\r\n"},
        {ContentType::TEXT, "Content-Type: text/plain; charset=UTF-8\r\n"},
        {ContentType::TTF, "Content-Type: font/ttf\r\n"},
        {ContentType::WASM, "Content-Type: application/wasm\r\n"},
        {ContentType::WEBP, "Content-Type: image/webp\r\n"},
        {ContentType::WOFF, "Content-Type: font/woff\r\n"},
        {ContentType::WOFF2, "Content-Type: font/woff2\r\n"},
        {ContentType::XML, "Content-Type: text/xml; charset=UTF-8\r\n"},
        {ContentType::UNKNOWN, ""},
    };
    // Guards the table against a row being dropped or added without the matching enum change.
    ASSERT_EQ(std::size(rows), 25u);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.line);
        // Confirms the enum runs densely from 0 in exactly this order.
        EXPECT_EQ(static_cast<std::size_t>(row.type), i);
        // A fresh fixture per row, so no header or arena state carries over between types.
        Fixture f;
        Response res = f.make();
        res.content_type = row.type;
        res.body = "x";
        EXPECT_EQ(head(res), "HTTP/1.1 200 \r\n" + std::string(row.line) + "Content-Length: 1\r\n\r\n");
    }
    // The content type is held in a single byte.
    static_assert(sizeof(ContentType) == 1);
}

// One case of the header table: a trace name, a mutation applied to a fresh response, and the
// exact block expected from `prepareHeader`.
struct HeadRow {
    const char* name;
    std::function<void(Response&)> fill;
    std::string_view head;
};

TEST(Response, HeaderBlockTable) {
    const HeadRow rows[] = {
        {"untouched", [](Response&) {}, "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
        {"status and json",
         [](Response& r) { ASSERT_TRUE(r.json(Status{"OK"}).has_value()); },
         "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 15\r\n\r\n"},
        {"not found",
         [](Response& r) {
             // "Not Found" is 9 bytes, hence `Content-Length: 9`.
             r.status = 404;
             r.body = "Not Found";
         },
         "HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\n"},
        {"unprepared code", [](Response& r) { r.status = 299; }, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
        {"status zero", [](Response& r) { r.status = 0; }, "HTTP/1.1 0 \r\nContent-Length: 0\r\n\r\n"},
        {"status 1000", [](Response& r) { r.status = 1000; }, "HTTP/1.1 1000 \r\nContent-Length: 0\r\n\r\n"},
        {"status 65535", [](Response& r) { r.status = 65535; }, "HTTP/1.1 65535 \r\nContent-Length: 0\r\n\r\n"},
        {"unknown type writes no line",
         [](Response& r) { r.content_type = ContentType::UNKNOWN; },
         "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
        {"events without body",
         [](Response& r) { r.content_type = ContentType::EVENTS; },
         "HTTP/1.1 200 \r\nContent-Type: text/event-stream; charset=UTF-8\r\n\r\n"},
        {"events with body",
         [](Response& r) {
             // The event-stream type leaves out `Content-Length` when the body is empty, as the
             // row above shows. With a 4-byte body the length line is written.
             r.content_type = ContentType::EVENTS;
             r.body = "data";
         },
         "HTTP/1.1 200 \r\nContent-Type: text/event-stream; charset=UTF-8\r\nContent-Length: 4\r\n\r\n"},
        {"chunked stays open",
         [](Response& r) {
             // In chunked mode the block ends with `Transfer-Encoding: chunked` after the custom
             // headers and has no blank line. The custom `Content-Length` is passed through and no
             // computed one is added.
             r.chunked = true;
             r.content_type = ContentType::EVENTS;
             // Custom headers go in the response's header store. They are written in insertion
             // order after the content type and connection lines.
             r.headers.add("Content-Length", "3");
         },
         "HTTP/1.1 200 \r\nContent-Type: text/event-stream; charset=UTF-8\r\nContent-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n"},
        {"custom length, empty body",
         [](Response& r) { r.headers.add("Content-Length", "10"); },
         "HTTP/1.1 200 \r\nContent-Length: 10\r\n\r\n"},
        {"custom length beside computed",
         [](Response& r) {
             // An exact `"Content-Length"` custom header suppresses the computed one only when the
             // body is empty. With the 3-byte body both lines appear, the custom one first.
             r.headers.add("Content-Length", "10");
             r.body = "abc";
         },
         "HTTP/1.1 200 \r\nContent-Length: 10\r\nContent-Length: 3\r\n\r\n"},
        {"lower-case length not recognised",
         [](Response& r) { r.headers.add("content-length", "10"); },
         "HTTP/1.1 200 \r\ncontent-length: 10\r\nContent-Length: 0\r\n\r\n"},
        {"close and custom headers in order",
         [](Response& r) {
             // Shows the order of the block: status, content type, `Connection: Close` when
             // keepalive is off, custom headers as added (duplicates and empty values kept, names
             // not case-folded), then the computed length.
             r.status = 201;
             r.keepalive = false;
             r.content_type = ContentType::TEXT;
             r.headers.add("X-B", "2");
             r.headers.add("x-a", "");
             r.headers.add("X-B", "3");
             r.body = "hi";
         },
         "HTTP/1.1 201 \r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: Close\r\nX-B: 2\r\nx-a: \r\n"
         "X-B: 3\r\nContent-Length: 2\r\n\r\n"},
        {"writer wins over body",
         [](Response& r) {
             // Bytes in the response buffer take precedence over `body`. The length is 5 from
             // "12345", not 2 from "ab".
             ASSERT_TRUE(r.buffer.append("12345").has_value());
             r.body = "ab";
         },
         "HTTP/1.1 200 \r\nContent-Length: 5\r\n\r\n"},
        {"json twice",
         [](Response& r) {
             // A second `json` call appends to the buffer rather than replacing it: 2 × 15 = 30.
             ASSERT_TRUE(r.json(Status{"OK"}).has_value());
             ASSERT_TRUE(r.json(Status{"OK"}).has_value());
         },
         "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 30\r\n\r\n"},
    };
    // Each row gets its own fixture, so the header store and arena start empty.
    for (const HeadRow& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        Response res = f.make();
        row.fill(res);
        EXPECT_EQ(head(res), row.head);
    }
}

// The full bytes sent for a JSON response: the header block followed directly by the serialised
// body.
TEST(Response, AnswerToIndexOnTheWire) {
    Fixture f;
    Response res = f.make();
    ASSERT_TRUE(res.json(Status{"OK"}).has_value());
    ASSERT_TRUE(res.write().has_value());
    const std::string wire = f.received();
    EXPECT_EQ(wire, "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 15\r\n\r\n"
                    R"({"status":"OK"})");
    // 15 (status line) + 47 (content type) + 20 (length) + 2 (blank line) = 84 header bytes, plus
    // the 15-byte body, gives 99.
    EXPECT_EQ(wire.size(), 99u);
}

// `write` marks the response written. A second call returns success without sending anything, so
// the peer sees exactly one response.
TEST(Response, WritesOnce) {
    Fixture f;
    Response res = f.make();
    res.status = 404;
    res.body = "Not Found";
    ASSERT_TRUE(res.write().has_value());
    EXPECT_TRUE(res.written);
    ASSERT_TRUE(res.write().has_value());  // sends nothing
    EXPECT_EQ(f.received(), "HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\nNot Found");
}

// For HEAD the block still states the length the body would have had, but the body bytes are not
// sent.
TEST(Response, HeadCarriesLengthButNoBody) {
    Fixture f;
    Response res = f.make();
    res.request_method = Method::HEAD;
    res.status = 404;
    res.body = "Not Found";
    ASSERT_TRUE(res.write().has_value());
    EXPECT_EQ(f.received(), "HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\n");

    // A second response over the same connection. Its check expects only its own header block,
    // because the first response's bytes were already read off the socket by the previous
    // `received()`.
    Response json = f.make();
    json.request_method = Method::HEAD;
    ASSERT_TRUE(json.json(Status{"OK"}).has_value());
    ASSERT_TRUE(json.write().has_value());
    EXPECT_EQ(f.received(), "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 15\r\n\r\n");
}

// With `chunked` set, `write` sends only the closing sequence, an empty line then a zero-size
// chunk and the final CRLF. Neither the header block nor `body` goes out here.
TEST(Response, ChunkedWriteOnlyEndsTheStream) {
    Fixture f;
    Response res = f.make();
    res.chunked = true;
    res.body = "ignored";
    ASSERT_TRUE(res.write().has_value());
    EXPECT_EQ(f.received(), "\r\n0\r\n\r\n");
}

// 300000 bytes exceed what a socket buffer holds, so the non-blocking write must meet EAGAIN and
// keep going while this thread drains the peer. The repeating alphabet makes dropped or reordered
// bytes show up.
TEST(Response, LargeBodyGoesOutWhole) {
    Fixture f;
    std::string body(300000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    Response res = f.make();
    res.content_type = ContentType::BINARY;
    res.body = body;

    const std::string expect_head = "HTTP/1.1 200 \r\nContent-Type: application/octet-stream\r\nContent-Length: 300000\r\n\r\n";
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        // The deadline only ends a hang; a passing run finishes when every expected byte has
        // arrived.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only ends a hang
        while (got.size() < expect_head.size() + body.size() && std::chrono::steady_clock::now() < give_up) {
            const ssize_t n = ::read(f.sockets.peer.get(), buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    // The write runs on this thread while the reader drains concurrently. `join` comes before any
    // check, so `got` is never read while the reader may still append to it.
    const auto result = res.write();
    reader.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(got.size(), expect_head.size() + body.size());
    // Compares with `EXPECT_TRUE` so that a failure does not print both 300 KB strings.
    EXPECT_TRUE(got == expect_head + body);
}

// With the peer closed the send fails and the error is returned, but `written` is still set. The
// second call therefore returns success without sending again.
TEST(Response, FailedWriteIsNotRetried) {
    Fixture f;
    f.sockets.peer.reset();
    Response res = f.make();
    res.body = "gone";
    EXPECT_FALSE(res.write().has_value());
    EXPECT_TRUE(res.written);
    EXPECT_TRUE(res.write().has_value());
}

// A 100-byte resource is smaller than the header block, which takes at least 220 bytes as the
// sizing test below shows. `prepareHeader` fails with `OutOfMemory` before any byte is sent, and
// the response still counts as written.
TEST(Response, HeaderBlockFailureSendsNothing) {
    Fixture f;
    std::array<std::byte, 100> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    Response res(&fixed, f.conn, f.conn.res_state);
    EXPECT_EQ(res.write().error(), Error::OutOfMemory);
    EXPECT_TRUE(res.written);
    EXPECT_EQ(f.received(), "");
}

// Checks every code from 0 to 1099, then steps by 997 until past 65535. The counter is unsigned
// int rather than `uint16_t`, so the test `code <= 65535` can become false and the loop ends.
TEST(Response, EveryStatusLine) {
    Fixture f;
    for (unsigned code = 0; code <= 65535; code += (code < 1100 ? 1 : 997)) {
        Response res = f.make();
        res.status = static_cast<std::uint16_t>(code);
        // The status line is the decimal code followed by a space and CRLF, with no reason phrase
        // for any code.
        const std::string expect = "HTTP/1.1 " + std::to_string(code) + " \r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(head(res), expect);
    }
}

// `writeInt` writes the decimal digits into `out` and returns how many it wrote. The rows sit at
// each digit-count boundary and at the `uint32_t` maximum.
TEST(Response, WriteInt) {
    struct Row {
        std::uint32_t value;
        std::string_view digits;
    };
    for (auto [value, digits] : {Row{0, "0"}, Row{9, "9"}, Row{10, "10"}, Row{99, "99"}, Row{100, "100"},
                                 Row{1005, "1005"}, Row{65535, "65535"}, Row{4294967295u, "4294967295"}}) {
        SCOPED_TRACE(value);
        // Ten bytes hold the widest value, 4294967295.
        char out[10];
        const std::size_t n = response::writeInt(out, value);
        EXPECT_EQ(std::string_view(out, n), digits);
    }
}

// The response's headers view the connection store's arrays without copying them, but the count
// lives in the response. After 17 adds the store's own `len` is still 0, and with a capacity of 16
// the seventeenth add is dropped silently.
TEST(Response, HeaderStoreIsSharedButCountIsPerResponse) {
    Fixture f(16);
    {
        Response res = f.make();
        for (int i = 0; i < 17; ++i) {
            res.headers.add("H", "v");
        }
        const std::string block = head(res);
        std::size_t lines = 0;
        // Counts each occurrence of the line. Searching resumes one byte past the last hit, so no
        // occurrence is counted twice.
        for (std::size_t at = block.find("H: v\r\n"); at != std::string::npos; at = block.find("H: v\r\n", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 16u);  // the seventeenth is dropped
        EXPECT_EQ(f.conn.res_state.headers.len, 0u);
        EXPECT_EQ(res.headers.keys.data(), f.conn.res_state.headers.keys.data());  // no copy of the arrays
    }
    // After the store is reset, a new response over it starts with no custom headers, even though
    // the arrays still hold the old entries.
    f.conn.res_state.reset();
    Response next = f.make();
    EXPECT_EQ(head(next), "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n");
}

TEST(Response, HeaderBlockIsExactlySized) {
    // The block is the only allocation, sized 220 plus each header's bytes.
    Fixture f;
    // 220 bytes for the fixed part, plus the line "abc: d\r\n": 3 name + 1 value + 4 for the
    // separator and line end.
    std::array<std::byte, 220 + 3 + 1 + 4> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    Response res(&fixed, f.conn, f.conn.res_state);
    res.headers.add("abc", "d");
    // The widest status, `Connection: Close` and the event-stream type together still fit within
    // the fixed 220, so the block's size does not depend on which of these are set.
    res.status = 65535;
    res.keepalive = false;
    res.content_type = ContentType::EVENTS;
    EXPECT_TRUE(res.prepareHeader().has_value());
    // The block uses the resource exactly, to the byte.
    EXPECT_EQ(fixed.used(), storage.size());

    Response again(&fixed, f.conn, f.conn.res_state);
    // With the resource now exhausted, the next header block fails with `OutOfMemory`.
    EXPECT_EQ(again.prepareHeader().error(), Error::OutOfMemory);
}

// Serialising a 100-character string cannot fit in 64 bytes. The content type stays TEXT, so it is
// switched to JSON only when serialisation succeeds.
TEST(Response, JsonFailureKeepsContentType) {
    Fixture f;
    std::array<std::byte, 64> storage;
    FixedBufferResource fixed(storage.data(), storage.size());
    Response res(&fixed, f.conn, f.conn.res_state);
    res.content_type = ContentType::TEXT;
    const std::string big(100, 'x');
    EXPECT_EQ(res.json(big).error(), Error::OutOfMemory);
    EXPECT_EQ(res.content_type, ContentType::TEXT);
}

}  // namespace
}  // namespace tarvik
