#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <websocket/websocket.hpp>

namespace tarvik::websocket::server {

// Largest frame or assembled message when `max_message_size` is absent.
inline constexpr std::uint64_t DEFAULT_MAX_MESSAGE_SIZE = 65536;
// A connection's static read buffer when `buffers.small_size` is absent.
inline constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 2048;

// The WebSocket layer's configuration, copied into the WorkerState at init.
// Absent keys take their defaults where they are read; a present 0 is used as
// it is. The listener keys (`port`, `address`, `unix_path`, `worker_count`,
// `max_conn`), `thread_pool` and `handshake.timeout` belong to the record but
// this layer reads none of them: the HTTP server owns the listening socket,
// the threads and the timeouts.
struct Config {
    struct Handshake {
        std::uint32_t timeout = 10;
        std::optional<std::uint16_t> max_size;         // handshake buffer bytes; 1024
        std::optional<std::uint16_t> max_headers;      // request-header capacity; 10
        std::optional<std::uint16_t> max_res_headers;  // response-header capacity; 2
        std::optional<std::uint16_t> count;            // states made up front; 32
    };
    struct ThreadPool {
        std::optional<std::uint16_t> count;
        std::optional<std::uint32_t> backlog;
        std::optional<std::uint64_t> buffer_size;
    };
    struct Buffers {
        std::optional<std::uint64_t> small_size;  // static read buffer; DEFAULT_BUFFER_SIZE
        std::optional<std::uint64_t> small_pool;  // per-worker pool; absent: no pool
        std::optional<std::uint64_t> large_size;  // min(2 * small size, max message size)
        std::optional<std::uint16_t> large_pool;  // 8
    };

    std::uint16_t port = 9882;
    std::string_view address = "127.0.0.1";
    std::optional<std::string_view> unix_path;
    std::optional<std::uint8_t> worker_count;
    std::optional<std::uint64_t> max_conn;
    std::optional<std::uint64_t> max_message_size;  // DEFAULT_MAX_MESSAGE_SIZE
    Handshake handshake;
    ThreadPool thread_pool;
    Buffers buffers;
    std::optional<Compression> compression;
};

}  // namespace tarvik::websocket::server
