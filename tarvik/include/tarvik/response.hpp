#pragma once

// The response writer. A handler answers a request by filling a Response:
// status, content type, custom headers and a body, given as one byte string
// or written into the body writer (json() serialises into it). The request
// dispatch then calls write() once, which forms the header block in one
// exactly sized buffer and sends it and the body in one vectored write.
//
// Wire form, in this order:
//   "HTTP/1.1 <status> \r\n"                 no reason phrase
//   the Content-Type line                    when content_type is set and not UNKNOWN
//   "Connection: Close\r\n"                  when keepalive is false
//   "<name>: <value>\r\n"                    per custom header, as stored
//   "Content-Length: <n>\r\n\r\n"            when the body is not empty; else
//   "Transfer-Encoding: chunked\r\n"         when chunked (the block stays open), else
//   "\r\n"                                   for EVENTS or a custom "Content-Length", else
//   "Content-Length: 0\r\n\r\n"

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include <tarvik/arena.hpp>
#include <tarvik/config.hpp>
#include <tarvik/connection.hpp>
#include <tarvik/content_type.hpp>
#include <tarvik/error.hpp>
#include <tarvik/json.hpp>
#include <tarvik/key_value.hpp>
#include <tarvik/types.hpp>


namespace tarvik::response {

// Response header lines that need no custom header, at their longest: status
// line 17, Content-Type 48, "Connection: Close\r\n" 19, a ten-digit
// Content-Length line with the blank line 30; rounded up with room to spare.
inline constexpr std::size_t kFixedHeaderRoom = 220;

// Writes the decimal digits of `value` to the start of `into`, which has room
// for 10 bytes, and returns their count (1 to 10).
[[nodiscard]] std::size_t writeInt(char* into, std::uint32_t value) noexcept;

// The per-connection response-header store: allocated once from the
// connection arena and reused by every response on the connection. Lives
// inside the connection record; used by one thread at a time (the pool
// thread of the connection's current request).
class State {
public:
    static constexpr std::uint64_t kDefaultMaxHeaderCount = 16;

    State() noexcept = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Builds the header store with capacity response.max_header_count (16
    // when absent) in `conn_arena`. Errors: OutOfMemory.
    [[nodiscard]] Result<void> init(Arena& conn_arena, const config::Config::Response& cfg) noexcept;
    // Empties the header store; its arrays stay.
    void reset() noexcept { headers.reset(); }

    // Custom response-header lines. A response works on a copy that shares
    // these arrays, so the count here stays 0 between requests.
    key_value::KeyValue headers;
};

// One request's response. Built by the dispatch on the pool thread over the
// per-request allocator, filled by middleware and the handler (by assigning
// the fields), written once. Never shared between threads; no deinit: its
// header block and body storage go with the per-request allocator.
struct Response {
    // The connection the response goes out on.
    connection::Stream& conn;
    // A write position, 0 when built; write() neither reads nor changes it.
    std::size_t pos = 0;
    std::uint16_t status = 200;
    // Custom header lines in insertion order, sharing the connection's
    // arrays. Names and values are referenced, not copied: they must stay
    // valid until write() returns. Lines beyond the capacity are dropped.
    key_value::KeyValue headers;
    // Selects the Content-Type line; absent and UNKNOWN write none.
    std::optional<ContentType> content_type;
    // Source of the header block and of the body writer's storage.
    std::pmr::memory_resource* arena;
    // Set by the first write(), whether it succeeded or not.
    bool written = false;
    // The body went out in chunks before write(); write() only ends the stream.
    bool chunked = false;
    // false adds "Connection: Close\r\n".
    bool keepalive = true;
    // The body when the body writer is empty; not copied, so it must stay
    // valid until write() returns.
    std::string_view body;
    // The body writer; when it holds bytes they are the body and `body` is
    // ignored. Takes memory from `arena` on the first byte only.
    ::tarvik::json::Buffer buffer;
    // The request's method, set by the dispatch: a response to HEAD sends
    // its header block, Content-Length included, but no body bytes.
    Method request_method = Method::GET;

    // A fresh response on `conn`: status 200, no content type, an empty
    // copy of the connection's header store `state`. Cannot fail; takes no
    // memory.
    [[nodiscard]] static Response init(std::pmr::memory_resource* arena, connection::Stream& conn,
                                       const State& state) noexcept;
    Response(std::pmr::memory_resource* allocator, connection::Stream& connection, const State& state) noexcept
        : conn(connection), headers(state.headers), arena(allocator), buffer(allocator) {}

    // Appends the compact JSON text of `value` to the body writer and sets
    // the content type to JSON. Errors: OutOfMemory when the body writer
    // cannot grow; the content type is then unchanged and the bytes already
    // appended stay.
    template <class T>
    [[nodiscard]] Result<void> json(const T& value, const ::tarvik::json::Options& options = {}) noexcept {
        TRY(::tarvik::json::write(buffer, value, options));
        content_type = ContentType::JSON;
        return {};
    }

    // Sends the response once; a second call sends nothing and succeeds.
    // With `chunked` it sends only the end of the chunk stream. Errors:
    // those of prepareHeader (nothing is sent), or the connection's write
    // error (BrokenPipe, ConnectionResetByPeer, Timeout, WriteFailed, ...).
    [[nodiscard]] Result<void> write() noexcept;

    // The header block, in `arena`. Errors: OutOfMemory; TooLarge when the
    // body is longer than 4294967295 bytes.
    [[nodiscard]] Result<std::string_view> prepareHeader() noexcept;

    // The body that write() sends: the body writer's bytes, else `body`.
    [[nodiscard]] std::string_view bodyBytes() const noexcept { return buffer.empty() ? body : buffer.view(); }
};

}  // namespace tarvik::response
