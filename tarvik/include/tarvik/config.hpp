#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tarvik/error.hpp>

namespace tarvik::config {

// A ready socket address of any family the server listens on.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t len = 0;

    [[nodiscard]] int family() const noexcept { return storage.ss_family; }
    [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }

    // IPv4 address in host byte order a.b.c.d as 0xaabbccdd, and a port.
    [[nodiscard]] static SocketAddress ipv4(std::uint32_t host_order_addr, std::uint16_t port) noexcept;
};

// The server's whole configuration, filled in code by the application. Every
// numeric key is optional; an absent key takes its default where it is used
// (the record never holds those defaults). Only the address and the two
// boolean websocket keys carry their defaults here.
struct Config {
    struct IpAddress {
        std::string host;  // an IPv4 or IPv6 literal; no name lookup
        std::uint16_t port = 0;
    };

    // Where the server listens: tag 0 `ip`, 1 `unix` (a socket path), 2 `addr`
    // (a ready address).
    struct AddressConfig {
        struct Unix {
            std::string path;
        };
        std::variant<IpAddress, Unix, SocketAddress> value{IpAddress{"127.0.0.1", 5882}};

        // The `addr` form holding IPv4 0.0.0.0 (every interface) and `port`.
        [[nodiscard]] static AddressConfig all(std::uint16_t port) noexcept;
    };

    struct Worker {
        std::optional<std::uint16_t> count;                   // HTTP workers; default 1
        std::optional<std::uint16_t> max_conn;                // per worker; default 8192
        std::optional<std::uint16_t> min_conn;                // records built up front; default min(64, max_conn)
        std::optional<std::uint16_t> large_buffer_count;      // pooled body buffers; default 16
        std::optional<std::uint32_t> large_buffer_size;       // default request.max_body_size if set, else 65536
        std::optional<std::uint64_t> retain_allocated_bytes;  // request arena kept on reset; default 8192
    };

    struct Request {
        std::optional<std::uint64_t> lazy_read_size;       // absent: the parser reads every body
        std::optional<std::uint64_t> max_body_size;        // default 1048576
        std::optional<std::uint64_t> buffer_size;          // static request buffer; default 4096
        std::optional<std::uint64_t> max_header_count;     // default 32
        std::optional<std::uint64_t> max_param_count;      // default 10
        std::optional<std::uint64_t> max_query_count;      // default 32
        std::optional<std::uint64_t> max_form_count;       // default 0
        std::optional<std::uint64_t> max_multiform_count;  // default 0
    };

    struct Response {
        std::optional<std::uint64_t> max_header_count;  // default 16
    };

    struct Timeout {
        std::optional<std::uint32_t> request;        // seconds; default 2147483647
        std::optional<std::uint32_t> keepalive;      // seconds; default 2147483647
        std::optional<std::uint64_t> request_count;  // per connection; default 2^64-1
    };

    struct ThreadPool {
        std::optional<std::uint16_t> count;        // pool threads per worker; default 32
        std::optional<std::uint32_t> backlog;      // job slots per thread; default 500
        std::optional<std::uint64_t> buffer_size;  // scratch buffer per thread; default 32768
    };

    struct Websocket {
        std::optional<std::uint64_t> max_message_size;  // absent is passed on (the layer uses 65536)
        // The four buffer keys have no effect: the server passes the layer zeros.
        std::optional<std::uint64_t> small_buffer_size;
        std::optional<std::uint64_t> small_buffer_pool;
        std::optional<std::uint64_t> large_buffer_size;
        std::optional<std::uint16_t> large_buffer_pool;
        bool compression = false;
        bool compression_retain_writer = true;
        std::optional<std::uint64_t> compression_write_treshold;  // the key's own spelling
    };

    AddressConfig address;
    Worker workers;
    Request request;
    Response response;
    Timeout timeout;
    ThreadPool thread_pool;
    Websocket websocket;

    // Whether the address is a Unix-domain socket (`unix`, or `addr` of family AF_UNIX).
    [[nodiscard]] bool isUnixAddress() const noexcept;

    // Resolves the address. `ip`: an IPv4, else IPv6 literal (InvalidIPAddressFormat
    // otherwise). `unix`: removes whatever file is at the path (failures
    // ignored), then NameTooLong for a path over 107 bytes. `addr`: unchanged.
    [[nodiscard]] Result<SocketAddress> parseAddress() const noexcept;

    // `workers.count`, else 1.
    [[nodiscard]] std::uint32_t workerCount() const noexcept;
    // `thread_pool.count`, else 32.
    [[nodiscard]] std::uint32_t threadPoolCount() const noexcept;
};

}  // namespace tarvik::config
