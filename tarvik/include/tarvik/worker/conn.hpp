#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik::websocket::server {
// A WebSocket connection record of the WebSocket layer; opaque to the HTTP worker.
class HandlerConn;
}  // namespace tarvik::websocket::server

namespace tarvik::worker {

class HTTPConn;

// One connection an HTTP worker owns, as an entry of the worker's connection
// lists and as the data of its epoll registration. Entries live in the
// worker's node pool: their addresses are stable and their memory outlives
// every release until the worker is released.
//
// `next`, `prev` and `generation` belong to whoever owns the list the entry is
// on (the loop thread, or a list's mutex holder); `processing` is the only
// field two threads write at once.
class Conn {
public:
    enum class Protocol : std::uint8_t { http = 0, websocket = 1 };

    // An HTTP entry. `generation` tags its epoll registration (never 0).
    Conn(HTTPConn& conn, std::uint16_t generation) noexcept
        : generation(generation), protocol_(Protocol::http), http_(&conn) {}
    // A WebSocket entry: the worker hands its readable events to the WebSocket layer.
    Conn(websocket::server::HandlerConn& conn, std::uint16_t generation) noexcept
        : generation(generation), protocol_(Protocol::websocket), websocket_(&conn) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    [[nodiscard]] Protocol protocol() const noexcept { return protocol_; }
    // The HTTP record; only for an HTTP entry.
    [[nodiscard]] HTTPConn& http() const noexcept { return *http_; }
    // The WebSocket record; only for a WebSocket entry.
    [[nodiscard]] websocket::server::HandlerConn& websocket() const noexcept { return *websocket_; }

    // Closes the connection's socket (HTTP). Never fails.
    void close() noexcept;
    // The connection's socket descriptor.
    [[nodiscard]] int getSocket() const noexcept;

    // Claims the entry for one thread-pool job: true when this call claimed
    // it, false when a job already holds it (acquire ordering).
    [[nodiscard]] bool acquireProcessing() noexcept { return !processing.exchange(true, std::memory_order_acquire); }
    // Gives the claim up (release ordering); the job no longer reads the connection.
    void releaseProcessing() noexcept { processing.store(false, std::memory_order_release); }

    // User-space addresses on x86-64 fit 48 bits; the generation rides above them.
    static constexpr unsigned kTagShift = 48;
    static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kTagShift) - 1;

    // The epoll data word of this entry's registration: its address tagged
    // with its generation in the 16 bits above the address (kTagShift).
    [[nodiscard]] std::uint64_t token() const noexcept;

    Conn* next = nullptr;
    Conn* prev = nullptr;
    std::atomic<bool> processing{false};
    // Tags the registration; 0 once the entry is released, so an event that
    // was already delivered for a released (or since reused) entry no longer
    // matches and is dropped. Written by the loop thread only.
    std::uint16_t generation;

private:
    Protocol protocol_;
    union {
        HTTPConn* http_;
        websocket::server::HandlerConn* websocket_;
    };
};

}  // namespace tarvik::worker
