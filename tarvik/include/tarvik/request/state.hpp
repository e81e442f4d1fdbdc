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
#include <tarvik/connection.hpp>
#include <tarvik/error.hpp>
#include <tarvik/io.hpp>
#include <tarvik/key_value.hpp>
#include <tarvik/params.hpp>
#include <tarvik/types.hpp>
#include <tarvik/url.hpp>

namespace tarvik::request {

// "Need more bytes" is a result, not an error.
enum class Progress : std::uint8_t { NeedMore, Done };

// The decimal value of `text`: digits only, at least one, within 64 bits
// (leading zeros allowed); nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> atoi(std::string_view text) noexcept;

// Per-request values keyed by name that middleware may share; the parser never
// touches it. A linear-probing table whose memory comes from the connection
// arena: it grows (before it is 80 % full) and keeps its capacity across
// clear(). Keys are views the caller keeps alive for the request.
class Middlewares {
public:
    Middlewares() noexcept = default;
    explicit Middlewares(std::pmr::memory_resource* allocator) noexcept : allocator_(allocator) {}

    // Sets `key` to `value` (replacing an earlier value). OutOfMemory.
    [[nodiscard]] Result<void> put(std::string_view key, void* value) noexcept;
    // The value of `key`, or nullptr.
    [[nodiscard]] void* get(std::string_view key) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Forgets every entry; the table stays.
    void clear() noexcept;

private:
    struct Entry {
        std::string_view key;
        void* value = nullptr;
        bool used = false;
    };
    [[nodiscard]] Entry* find(std::string_view key) const noexcept;

    std::pmr::memory_resource* allocator_ = nullptr;
    std::span<Entry> table_;  // power-of-two size
    std::size_t size_ = 0;
};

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
    // buffers come from `req_arena`; an "Expect: 100-continue" request whose
    // body is still missing gets the interim reply on `continue_fd` (skipped
    // when it is negative), in one non-blocking attempt that is skipped when
    // the socket would block (HTTP/1.1 only, and only once the head has
    // passed every check). Loop thread.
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

// What the middleware chain and the handler see of one request: views into the
// connection's parser state, valid until the request ends. Built on the pool
// thread that handles the request; used by that thread only.
class Request {
public:
    // A body reader: first the body bytes already received, then (for a body
    // left on the socket) blocking reads under a receive time-out.
    class Reader final : public io::Reader {
    public:
        // Received body bytes not yet handed out. (The byte-reader interface's
        // own buffer, io::Reader::buffer, stays empty.)
        std::span<const char> buffer;
        std::uint64_t* unread_body;     // the request's count of body bytes on the socket
        int socket;

        Reader(std::span<const char> received, std::uint64_t& unread, int fd) noexcept
            : buffer(received), unread_body(&unread), socket(fd) {}

        // Places up to into.size() body bytes at the start of `into`: buffered
        // bytes first (that call does not touch the socket), then one socket
        // read of at most the bytes still unread. 0 when the body is complete
        // or the peer has shut its side. Errors: the socket read's error
        // (WouldBlock when the receive time-out expires).
        [[nodiscard]] Result<std::size_t> read(std::span<char> into) noexcept;

        // Moves up to `limit` body bytes into `w`. EndOfStream when read gives
        // 0 for a slice of at least one byte; ReadFailed for a read error; the
        // writer's WriteFailed.
        [[nodiscard]] Result<std::size_t> stream(io::Writer& w, std::size_t limit) noexcept override;
    };

    url::Url url;
    connection::Stream* conn = nullptr;  // the connection's socket; null for a record made by fromState
    config::SocketAddress address;
    params::Params* params = nullptr;
    key_value::KeyValue* headers = nullptr;
    Method method = Method::GET;
    std::string_view method_string;   // the text of an OTHER method; empty otherwise
    Protocol protocol = Protocol::HTTP11;
    std::optional<buffer::Buffer> body_buffer;  // the body bytes received so far
    std::uint64_t body_len = 0;
    std::uint64_t unread_body = 0;    // body bytes still on the socket; readers lower it
    bool qs_read = false;
    key_value::KeyValue* qs = nullptr;
    bool fd_read = false;
    key_value::KeyValue* fd = nullptr;
    key_value::MultiFormKeyValue* mfd = nullptr;
    std::span<char> spare;            // the static buffer behind the parser's position; free scratch
    std::pmr::memory_resource* arena = nullptr;  // the per-request allocator
    void* route_data = nullptr;       // the matched route's data, set by the dispatcher
    Middlewares* middlewares = nullptr;

    // The record of the complete request parsed into `state` on a
    // connection: `socket` and `address` are its socket and peer (the
    // address is copied), and a lazy body switches the socket to blocking
    // mode through `conn`. Cannot fail.
    [[nodiscard]] static Request init(std::pmr::memory_resource* arena, State& state, int socket,
                                      const config::SocketAddress& address, connection::Stream& conn) noexcept;

    // The record from a parser state alone (no connection record): a lazy body
    // is read from `socket`, which reader() switches to blocking mode itself.
    [[nodiscard]] static Request fromState(std::pmr::memory_resource* arena, State& state, int socket,
                                           const config::SocketAddress& address) noexcept;

    // Whether the connection may stay open after this response: HTTP/1.1
    // without a first "connection" header of exactly "close", and no bytes
    // beyond the request in its last read (they were dropped, so the client
    // must resend them on a new connection).
    [[nodiscard]] bool canKeepAlive() const noexcept;

    // A reader that starts again at the first received body byte. When body
    // bytes are still on the socket it switches the socket to blocking mode and
    // sets SO_RCVTIMEO to `timeout_ms`; the error of either is returned.
    [[nodiscard]] Result<Reader> reader(std::uint64_t timeout_ms) noexcept;

private:
    [[nodiscard]] Result<void> blockingMode() noexcept;

    int socket_ = -1;
    bool extra_bytes_ = false;
};

}  // namespace tarvik::request
