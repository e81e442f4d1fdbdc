#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include <tarvik/arena.hpp>
#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/io.hpp>
#include <tarvik/key_value.hpp>
#include <tarvik/params.hpp>
#include <tarvik/request/middlewares.hpp>
#include <tarvik/types.hpp>
#include <tarvik/url.hpp>

namespace tarvik::request {

// "Need more bytes" is a result, not an error.
enum class Progress : std::uint8_t { NeedMore, Done };

// The decimal value of `text`: digits only, at least one, within 64 bits
// (leading zeros allowed); nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> atoi(std::string_view text) noexcept;

// The per-connection parser state, held by the connection record and reused
// for every request on it. The loop thread calls parse each time the socket is
// readable; every call reads once and resumes where the last one stopped. When
// parse reports a complete request, the state belongs to the pool thread that
// handles it (request::Request reads it), which resets it afterwards. One
// thread at a time; no lock.
//
// Request syntax accepted (one request, no chunked bodies):
//   request  = method SP target SP version CRLF *( header CRLF ) CRLF [ body ]
//   method   = one of GET HEAD POST PUT PATCH DELETE OPTIONS CONNECT, or 1*UPALPHA (OTHER)
//   target   = "/" *( %x20-7E except SP ) / "*"
//   version  = "HTTP/1.1" / "HTTP/1.0"
//   header   = *( ALPHA / DIGIT / "-" / "_" ) ":" *( SP / HTAB ) *( HTAB / %x20-7E )
//   body     = Content-Length bytes
// Header names are lower-cased in place. Every view below points into buf and
// stays valid until reset.
//
// The fields are read by request::Request and the dispatcher; only the parser
// writes them (the router fills params).
class State {
public:
    static constexpr std::uint64_t kDefaultMaxBodySize = 1048576;
    static constexpr std::uint64_t kDefaultBufferSize = 4096;
    static constexpr std::uint64_t kDefaultMaxHeaderCount = 32;
    static constexpr std::uint64_t kDefaultMaxParamCount = 10;
    static constexpr std::uint64_t kDefaultMaxQueryCount = 32;
    static constexpr std::uint64_t kDefaultMaxFormCount = 0;
    static constexpr std::uint64_t kDefaultMaxMultiformCount = 0;
    // The interim reply to "Expect: 100-continue".
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    std::span<char> buf;        // the static request buffer (request.buffer_size bytes)
    std::size_t pos = 0;        // first byte of buf not yet consumed
    std::size_t len = 0;        // bytes received into buf for this request
    key_value::KeyValue qs;     // query store; carried empty
    key_value::KeyValue fd;     // form store; carried empty
    key_value::MultiFormKeyValue mfd;  // multipart form store; carried empty
    params::Params params;      // route parameters; the router fills them
    std::uint64_t max_body_size = kDefaultMaxBodySize;  // largest Content-Length without lazy reading
    std::optional<std::uint64_t> lazy_read_size;        // bodies this large are left on the socket
    buffer::Pool* buffer_pool = nullptr;                 // the worker's body-buffer pool
    std::optional<std::string_view> url;                 // the request target
    std::optional<Method> method;
    std::optional<std::string_view> method_string;       // the method text, only for OTHER
    std::optional<Protocol> protocol;
    key_value::KeyValue headers;                         // names lower-cased; extra lines dropped
    std::optional<buffer::Buffer> body;                  // where the body lives once placed
    std::uint64_t body_pos = 0;      // body bytes in `body` while it is being read
    std::uint64_t body_len = 0;      // Content-Length, 0 without one
    std::uint64_t unread_body = 0;   // with lazy reading: body bytes still on the socket
    Middlewares middlewares;

    State() noexcept = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Builds the static request buffer, the stores and the middleware map in
    // `conn_arena`, applying the defaults of the `request` group. Returns
    // OutOfMemory on the first failed allocation without undoing anything: the
    // arena goes with the connection record. Any thread, before first use.
    [[nodiscard]] Result<void> init(Arena& conn_arena, buffer::Pool& pool, const config::Config::Request& cfg) noexcept;

    // Gives a body buffer still held back to the pool.
    void deinit() noexcept;

    // Forgets the request (and any bytes received beyond it) and gives the
    // body buffer back: the next parse starts with the method.
    void reset() noexcept;

    // Reads once from `reader` and parses what has arrived: true when the
    // request is complete (its body too, unless left for lazy reading), false
    // when more bytes are needed (also when the read would block). Fresh body
    // buffers come from `req_arena`. An HTTP/1.1 request with a first
    // "Expect: 100-continue" and a Content-Length gets the interim reply on
    // `continue_fd` (skipped when it is negative) as soon as its head has
    // ended and its framing headers are valid: before the body size checks,
    // however much of the body has already arrived. HTTP/1.0 clients never
    // get one. The reply is one non-blocking attempt, skipped when the socket
    // would block; a reply cut short fails the request with WriteFailed, so
    // the connection is closed. Loop thread.
    // Errors: UnknownMethod, InvalidRequestTarget, UnknownProtocol,
    // UnsupportedProtocol, InvalidHeaderLine, InvalidContentLength (also for
    // any Transfer-Encoding header, for Content-Length lines that disagree, and
    // for bytes beyond the body in the read that brought the head),
    // BodyTooBig, HeaderTooBig (the buffer filled before the head ended;
    // counted in tarvik_header_too_big), the reader's EndOfStream and
    // ReadFailed, OutOfMemory for a fresh body buffer, and for the
    // 100-continue reply the socket's error (BrokenPipe, ...) or WriteFailed
    // when only part of it went out (the stream is then unusable).
    [[nodiscard]] Result<bool> parse(io::Reader& reader, Arena& req_arena, int continue_fd) noexcept;

    // Whether the read that completed this request (with no body) also
    // brought bytes beyond it, which reset drops: the connection must be
    // closed after the response so that the client sends them again.
    [[nodiscard]] bool extraBytes() const noexcept { return extra_bytes_; }

private:
    enum class LineStep : std::uint8_t { name, value_start, value };

    [[nodiscard]] Result<Progress> parseHead(Arena& req_arena, int continue_fd) noexcept;
    [[nodiscard]] Result<Progress> parseMethod() noexcept;
    [[nodiscard]] Result<Progress> parseUrl() noexcept;
    [[nodiscard]] Result<Progress> parseProtocol() noexcept;
    [[nodiscard]] Result<Progress> parseHeaders(Arena& req_arena, int continue_fd) noexcept;
    void headerLine(std::string_view name, std::string_view value) noexcept;
    [[nodiscard]] Result<Progress> prepareForBody(Arena& req_arena, int continue_fd) noexcept;
    [[nodiscard]] Result<bool> readBody(io::Reader& reader) noexcept;
    [[nodiscard]] std::string_view view(std::size_t from, std::size_t to) const noexcept {
        return {buf.data() + from, to - from};
    }

    // Scanning resumes here: bytes [pos, scan_) of the element in progress
    // have been checked already, so no byte is examined twice.
    std::size_t scan_ = 0;
    LineStep line_step_ = LineStep::name;
    std::size_t name_end_ = 0;     // the colon of the header line in progress
    std::size_t value_start_ = 0;  // first value byte of the header line in progress
    // Body framing, taken from every header line even when `headers` is full.
    std::optional<std::uint64_t> content_length_;
    bool content_length_invalid_ = false;  // malformed, or two lines that disagree
    bool transfer_encoding_ = false;
    bool expect_seen_ = false;
    bool expect_continue_ = false;  // the first expect line is 100-continue
    bool extra_bytes_ = false;
};

}  // namespace tarvik::request
