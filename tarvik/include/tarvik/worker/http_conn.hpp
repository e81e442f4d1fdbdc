#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <span>
#include <string_view>

#include <tarvik/arena.hpp>
#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/connection.hpp>
#include <tarvik/error.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>

namespace tarvik::worker {

class EPoll;

// One HTTP connection of an HTTP worker: socket, peer address, list state,
// hand-over decision, deadline, parser and response state and the two arenas.
//
// Ownership passes with the worker's list moves: the loop thread owns the
// record while its state is `request`, `keepalive` or `handover`; the pool
// thread running its job owns it while the state is `active`. The loop reads
// the state without `_mut`, so the state is atomic (release store, acquire
// load): a loop that reads `keepalive` also sees the reset parser state.
//
// Built in place: the constructor fixes the allocator, init() builds the
// states. Neither copyable nor movable (lists and jobs hold its address).
// The request and response of the connection reach its socket through the
// connection::Stream it implements.
class HTTPConn final : public connection::Stream {
public:
    // Which of the worker's lists the connection is on.
    enum class State : std::uint8_t {
        active = 0,     // a pool thread is running its request
        request = 1,    // the loop thread is receiving a request
        handover = 2,   // handed back to the loop thread by a pool thread
        keepalive = 3,  // idle between two requests
    };

    // The mode the socket was last set to.
    enum class IOMode : std::uint8_t { blocking = 0, nonblocking = 1 };

    // The hand-over decision for the end of the current request: taken by
    // the request dispatch, acted on by the HTTP worker.
    struct Handover {
        enum class Tag : std::uint8_t {
            disown = 0,     // drop the record, leave the socket open: it is someone else's now (see HTTPConn::disown)
            close = 1,      // close the connection after the response
            unknown = 2,    // undecided
            keepalive = 3,  // keep the connection for its next request
            websocket = 4,  // hand the connection to the WebSocket layer (payload below)
        };
        Tag tag = Tag::unknown;
        void* websocket_payload = nullptr;  // opaque; only with Tag::websocket

        [[nodiscard]] static constexpr Handover disown() noexcept { return {Tag::disown}; }
        [[nodiscard]] static constexpr Handover close() noexcept { return {Tag::close}; }
        [[nodiscard]] static constexpr Handover unknown() noexcept { return {Tag::unknown}; }
        [[nodiscard]] static constexpr Handover keepalive() noexcept { return {Tag::keepalive}; }
        [[nodiscard]] static constexpr Handover websocket(void* payload) noexcept { return {Tag::websocket, payload}; }
    };

    // A blocking-mode write that makes no progress for this long fails with
    // Timeout, so a peer that stops reading cannot hold a pool thread forever.
    static constexpr std::chrono::seconds kBlockingSendTimeout{10};

    // Bytes of the stack buffer writeAllIOVec gathers small responses in.
    static constexpr std::size_t kWriteBufferSize = 4096;

    // Both arenas draw from `allocator`, which must outlive the record.
    explicit HTTPConn(std::pmr::memory_resource* allocator) noexcept : req_arena(allocator), conn_arena(allocator) {}
    HTTPConn(const HTTPConn&) = delete;
    HTTPConn& operator=(const HTTPConn&) = delete;

    // Builds the parser state over the connection arena and `pool`, then the
    // response state. On failure the connection arena is released again.
    // Errors: those of request::State::init and response::State::init.
    [[nodiscard]] Result<void> init(buffer::Pool& pool, const config::Config& config) noexcept;
    // Gives a body buffer the parser still holds back to its pool and releases
    // both arenas. The socket is not closed. Cannot fail.
    void deinit() noexcept;

    [[nodiscard]] State getState() const noexcept { return _state.load(std::memory_order_acquire); }
    // Only while holding `_mut` (the worker's list moves).
    void setState(State state) noexcept { _state.store(state, std::memory_order_release); }

    // Ends one request: resets the parser and response state and the request
    // arena (keeping up to `retain_allocated_bytes`), then, when
    // `revert_blocking`, puts the socket back into non-blocking mode. With
    // `revert_blocking` false it never touches the socket and cannot fail.
    // Errors: the F_SETFL error of the switch back.
    [[nodiscard]] Result<void> requestDone(std::size_t retain_allocated_bytes, bool revert_blocking) noexcept;

    // Puts the socket into blocking mode with a send timeout of
    // kBlockingSendTimeout; nothing when it already is. Errors: the
    // F_SETFL/setsockopt error (the mode is then unchanged).
    [[nodiscard]] Result<void> blockingMode() noexcept override;
    // Restores the flags read at accept (non-blocking); nothing when already
    // non-blocking. Errors: the F_SETFL error (the mode is then unchanged).
    [[nodiscard]] Result<void> nonblockingMode() noexcept;

    // Writes every byte; a would-block switches the socket to blocking mode
    // once and goes on. Errors: the socket error (BrokenPipe,
    // ConnectionResetByPeer, ...), Timeout when a blocking write made no
    // progress for kBlockingSendTimeout, or blockingMode's error.
    [[nodiscard]] Result<void> writeAll(std::span<const std::byte> bytes) noexcept override;
    using connection::Stream::writeAll;

    // Writes the ranges in order, as if concatenated, through a 4096-byte
    // stack buffer: ranges that fit together go out in one send at the end;
    // larger ones go out in vectored sends. The ranges are advanced in place
    // as bytes go out. A would-block switches to blocking mode as writeAll
    // does. Errors: Timeout as for writeAll, blockingMode's error, or
    // WriteFailed for any other socket error.
    [[nodiscard]] Result<void> writeAllIOVec(std::span<iovec> ranges) noexcept override;

    // Gives the socket away, for the request dispatch (pool thread, state
    // active, once per connection): under `_mut`, takes it out of
    // `event_set` (unless the loop already did), sets `read_dropped`, decides
    // Handover::disown() and gives the descriptor, after which `stream` is
    // -1. The caller owns the socket from then on and may close it at once:
    // the worker never acts on that descriptor number again, even when its
    // next accept reuses the number before it has released this record.
    // Errors: the epoll_ctl error; the socket then stays the worker's and
    // the decision is unchanged.
    [[nodiscard]] Result<int> disown() noexcept;

    std::atomic<State> _state{State::request};
    // guards: the list moves of this connection; taken before any list's mutex
    std::mutex _mut;
    IOMode _io_mode = IOMode::nonblocking;
    // Under `_mut`: the socket is out of the worker's event set, and once
    // the pool thread closed it or gave it away (disown), the worker no
    // longer touches that descriptor number. Set by the loop when input
    // arrived while a pool thread owned the connection (so that readiness no
    // longer wakes it; the pool thread puts the socket back if it keeps the
    // connection alive), and by the pool thread when it closes or gives the
    // socket away. False at accept.
    bool read_dropped = false;
    Handover handover;
    std::uint32_t timeout = 0;  // deadline, whole seconds of the monotonic clock
    // 1 at accept, raised before each request is dispatched (the first runs with 2).
    std::uint64_t request_count = 0;
    int stream = -1;  // -1 once given away (disown)
    // The event set of the worker that accepted the connection; none for a
    // record no worker accepted.
    EPoll* event_set = nullptr;
    config::SocketAddress address;
    std::uint64_t socket_flags = 0;  // F_GETFL right after accept; includes O_NONBLOCK
    request::State req_state;
    response::State res_state;
    Arena req_arena;   // one request's memory; reset after every request
    Arena conn_arena;  // req_state's and res_state's storage, for the record's life
};

}  // namespace tarvik::worker
