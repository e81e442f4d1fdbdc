#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/connection.hpp>
#include <tarvik/error.hpp>
#include <tarvik/io.hpp>
#include <tarvik/key_value.hpp>
#include <tarvik/params.hpp>
#include <tarvik/request/middlewares.hpp>
#include <tarvik/request/state.hpp>
#include <tarvik/types.hpp>
#include <tarvik/url.hpp>

namespace tarvik::request {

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
