#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <tarvik/arena.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/object_pool.hpp>
#include <tarvik/websocket_handler.hpp>
#include <websocket/buffer.hpp>
#include <websocket/proto.hpp>
#include <websocket/server/handshake.hpp>
#include <websocket/websocket.hpp>

// The handler type is fixed when the system is built: a build (the end-to-end
// test program's) may name its own with TARVIK_WEBSOCKET_HANDLER, declared in
// the header TARVIK_WEBSOCKET_HANDLER_HEADER; every source of that build sees
// the same type.
#if defined(TARVIK_WEBSOCKET_HANDLER_HEADER)
#include TARVIK_WEBSOCKET_HANDLER_HEADER
#endif

// The WebSocket layer's long-lived records (the state shared by every HTTP
// worker, one WebSocket worker per HTTP worker with its connection manager),
// the writing side of a connection and the message dispatch. The layer has
// no thread of its own: HTTP workers drive it from their loop and pool threads.
//
// Lock order: a manager's `lock`, then a record's `cleanup`, then its
// connection's write `lock`; the pools' mutexes are leaves.
namespace tarvik::websocket::server {

inline constexpr std::uint64_t DEFAULT_MAX_MESSAGE_SIZE = 65536;
inline constexpr std::uint64_t DEFAULT_BUFFER_SIZE = 2048;

// Prebuilt frames.
inline constexpr std::byte CLOSE_NORMAL[] = {std::byte{0x88}, std::byte{0x02}, std::byte{0x03}, std::byte{0xE8}};
inline constexpr std::byte CLOSE_PROTOCOL_ERROR[] = {std::byte{0x88}, std::byte{0x02}, std::byte{0x03},
                                                     std::byte{0xEA}};
inline constexpr std::byte EMPTY_PONG[] = {std::byte{0x8A}, std::byte{0x00}};

// A peer address as log lines print it: "a.b.c.d:port", "[v6]:port" or a
// socket path.
struct PeerAddress {
    const config::SocketAddress& address;
};
// Writes the text into `out` (truncated to fit) and returns it.
[[nodiscard]] std::string_view formatAddress(const config::SocketAddress& address, std::span<char> out) noexcept;

// The WebSocket handler type of this server.
#if defined(TARVIK_WEBSOCKET_HANDLER)
using Handler = TARVIK_WEBSOCKET_HANDLER;
#else
using Handler = DummyWebsocketHandler;
#endif

// Whether the layer runs without event loops. It never does.
[[nodiscard]] constexpr bool blockingMode() noexcept { return false; }

// The layer's configuration. Absent keys take their defaults where they are
// read; a present 0 is used as it is.
struct Config {
    struct Handshake {
        std::uint32_t timeout = 10;                    // not read
        std::optional<std::uint16_t> max_size;         // handshake buffer bytes; 1024
        std::optional<std::uint16_t> max_headers;      // request-header capacity; 10
        std::optional<std::uint16_t> max_res_headers;  // response-header capacity; 2
        std::optional<std::uint16_t> count;            // states made up front; 32
    };
    struct ThreadPool {  // not read
        std::optional<std::uint16_t> count;
        std::optional<std::uint32_t> backlog;
        std::optional<std::uint64_t> buffer_size;
    };
    struct Buffers {
        std::optional<std::uint64_t> small_size;  // static read buffer; 2048
        std::optional<std::uint64_t> small_pool;  // per-worker pool; absent: no pool
        std::optional<std::uint64_t> large_size;  // min(2 * small size, max message size)
        std::optional<std::uint16_t> large_pool;  // 8
    };

    std::uint16_t port = 9882;                    // not read
    std::string_view address = "127.0.0.1";       // not read
    std::optional<std::string_view> unix_path;    // not read
    std::optional<std::uint8_t> worker_count;     // not read
    std::optional<std::uint64_t> max_conn;        // not read
    std::optional<std::uint64_t> max_message_size;  // 65536
    Handshake handshake;
    ThreadPool thread_pool;
    Buffers buffers;
    std::optional<Compression> compression;
};

// The state every HTTP worker of one server shares. Built in place by init
// and kept at one address until deinit: every WebSocket worker points into it.
class WorkerState {
public:
    WorkerState() noexcept = default;
    WorkerState(const WorkerState&) = delete;
    WorkerState& operator=(const WorkerState&) = delete;
    ~WorkerState() { deinit(); }

    // Builds the handshake-state pool and the large-buffer provider.
    // OutOfMemory (nothing kept).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, const Config& config) noexcept;
    // Releases the handshake-state pool, then the provider. Idempotent.
    void deinit() noexcept;

    Config config;
    handshake::Pool* handshake_pool = nullptr;
    buffer::Provider buffer_provider;
};

// The writing side of a WebSocket connection: frames go out whole under the
// write lock, and the socket is closed once, by whoever asks first. Writes
// after the close fail with Closed rather than reach a descriptor number that
// may belong to someone else by then, and so do writes after one that failed
// with part of its frame sent (close then sends no close frame).
class Conn {
public:
    // A connection's compression record; nothing in this server creates one.
    struct Compression {
        std::pmr::memory_resource* allocator = nullptr;
        bool retain_writer = true;
        std::uint64_t write_treshold = 0;  // spelled so
        std::pmr::vector<std::byte> writer;
    };

    struct CloseOpts {
        std::uint16_t code = 1000;
        std::string_view reason;
    };

    Conn(int fd, const config::SocketAddress& peer) noexcept : stream(fd), address(peer) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One frame: header and payload in one vectored write, the payload uncopied.
    [[nodiscard]] Result<void> writeFrame(proto::OpCode op, std::span<const std::byte> payload) noexcept;
    // Complete frame bytes, written as they are.
    [[nodiscard]] Result<void> writeFramed(std::span<const std::byte> frame) noexcept;
    // Every byte of `ranges` (which it consumes), continuing a partial write
    // where it stopped.
    [[nodiscard]] Result<void> writeAllIOVec(std::span<iovec> ranges) noexcept;
    // Sends a close frame (code, reason) unless already closed, then closes
    // the socket whatever happened. ReasonTooLong above 123 bytes (nothing
    // sent); the write error otherwise.
    [[nodiscard]] Result<void> close(CloseOpts opts) noexcept;
    // close with code 1000 and no reason.
    [[nodiscard]] Result<void> close() noexcept { return close(CloseOpts{}); }
    [[nodiscard]] bool isClosed() const noexcept { return _closed.load(std::memory_order_acquire); }
    // Closes the descriptor if no one has yet; waits for a write in progress.
    void closeSocket() noexcept;

    std::atomic<bool> _closed{false};
    std::uint32_t started = 0;  // not read
    int stream;
    config::SocketAddress address;
    std::mutex lock;  // guards: writes to stream; taken after the record's cleanup
    Compression* compression = nullptr;

private:
    // The write loop; the caller holds `lock`.
    [[nodiscard]] Result<void> sendAllLocked(std::span<iovec> ranges) noexcept;

    bool torn_ = false;  // guarded by lock: a write failed with part of its frame sent
};

// One WebSocket connection record, owned by its worker's connection manager.
class HandlerConn {
public:
    enum class State : std::uint8_t { handshake = 0, active = 1 };

    HandlerConn(State st, int fd, const config::SocketAddress& peer) noexcept
        : state(st), conn(fd, peer), socket(fd) {}
    HandlerConn(const HandlerConn&) = delete;
    HandlerConn& operator=(const HandlerConn&) = delete;

    State state;
    Conn conn;
    std::optional<Handler> handler;
    std::optional<proto::Reader> reader;  // used by the dispatch under `cleanup`
    int socket;
    handshake::Handshake::State* handshake = nullptr;
    std::mutex cleanup;  // guards: reader teardown, and the dispatch against shutdown
    std::optional<Compression> compression;
    HandlerConn* next = nullptr;
    HandlerConn* prev = nullptr;
};

// An intrusive doubly linked list of records, appended at the tail.
struct List {
    std::size_t len = 0;
    HandlerConn* head = nullptr;
    HandlerConn* tail = nullptr;

    void append(HandlerConn& hc) noexcept;
    // Unlinks `hc`, which is on this list.
    void remove(HandlerConn& hc) noexcept;
};

class NonBlockingBase;

// Owns one worker's connection records: their memory, the `active` and
// `pending` lists and their cleanup.
class ConnManager {
public:
    ConnManager() noexcept = default;
    ConnManager(const ConnManager&) = delete;
    ConnManager& operator=(const ConnManager&) = delete;
    ~ConnManager() { deinit(); }

    void init(std::pmr::memory_resource* allocator, const std::optional<Compression>& compression) noexcept;
    // Frees the memory of every record, listed or not. Idempotent.
    void deinit() noexcept;

    // A new record for `fd`, listed by its state (`active` or `pending`) with
    // a handler. The entry point of an upgrade step. OutOfMemory.
    [[nodiscard]] Result<HandlerConn*> add(int fd, const config::SocketAddress& peer,
                                           HandlerConn::State state = HandlerConn::State::active) noexcept;
    // Gives back everything the record holds and the record itself. Pool threads.
    void cleanup(HandlerConn& hc) noexcept;
    // Drops every listed record's reader and closes its socket. Loop thread.
    void shutdown(NonBlockingBase& base) noexcept;
    static void shutdownList(HandlerConn* first, NonBlockingBase& base) noexcept;

    std::mutex lock;  // guards: active, pending, pool, compression_pool; taken before a record's cleanup
    std::pmr::memory_resource* allocator = nullptr;
    List active;
    List pending;
    std::optional<ObjectPool<HandlerConn>> pool;
    std::optional<Compression> compression;
    std::optional<ObjectPool<Conn::Compression>> compression_pool;
};

// A WebSocket worker's state: the small-buffer pool, the static buffer size
// and the connection manager.
class NonBlockingBase {
public:
    NonBlockingBase() noexcept = default;
    NonBlockingBase(const NonBlockingBase&) = delete;
    NonBlockingBase& operator=(const NonBlockingBase&) = delete;
    ~NonBlockingBase() { deinit(); }

    // `state` must outlive the worker. OutOfMemory (nothing kept).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, WorkerState& state) noexcept;
    // Releases the manager (records still listed are torn down first), then
    // the small-buffer pool. Idempotent.
    void deinit() noexcept;
    // Logs "received shutdown signal", drops every listed record's reader and
    // closes its socket; records stay listed. The HTTP worker's loop thread.
    void shutdown() noexcept;
    // Drops the record's reader and gives the record back. Once per record;
    // the record is not used afterwards. Pool threads.
    void cleanupConn(HandlerConn& hc) noexcept;
    // Drops the record's reader and closes its socket, exclusive with a
    // running dispatch.
    void shutdownCleanup(HandlerConn& hc) noexcept;

    // Reads the socket once and handles every complete message: true keeps
    // the connection, false asks the caller to close it. One dispatch per
    // record at a time; a pool thread with its scratch buffer.
    [[nodiscard]] bool dataAvailable(HandlerConn& hc, std::span<std::byte> thread_buf) noexcept;
    // As dataAvailable; OutOfMemory when no static buffer can be had.
    [[nodiscard]] Result<bool> _dataAvailable(HandlerConn& hc, std::span<std::byte> thread_buf) noexcept;

    std::pmr::memory_resource* allocator = nullptr;
    buffer::Provider* buffer_provider = nullptr;
    std::optional<buffer::Pool> small_buffer_pool;
    std::size_t connection_buffer_size = 0;
    ConnManager conn_manager;

private:
    // Releases the reader and gives its static buffer back; under `cleanup`.
    void dropReader(HandlerConn& hc) noexcept;
};

// The WebSocket worker of one HTTP worker.
class Worker {
public:
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, WorkerState& state) noexcept {
        return worker.init(allocator, state);
    }
    void deinit() noexcept { worker.deinit(); }
    void shutdown() noexcept { worker.shutdown(); }
    void cleanupConn(HandlerConn& hc) noexcept { worker.cleanupConn(hc); }

    NonBlockingBase worker;
};

// Handles what one readable event brought: reads once, answers control
// frames and hands text and binary messages to the handler. false: close.
[[nodiscard]] bool handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator,
                                    FixedBufferResource& scratch) noexcept;
// As handleClientData; the write error of a reply.
[[nodiscard]] Result<bool> _handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator,
                                             FixedBufferResource& scratch) noexcept;

}  // namespace tarvik::websocket::server

template <>
struct fmt::formatter<tarvik::websocket::server::PeerAddress> : fmt::formatter<std::string_view> {
    auto format(const tarvik::websocket::server::PeerAddress& peer, format_context& ctx) const {
        char text[128];
        return fmt::formatter<std::string_view>::format(tarvik::websocket::server::formatAddress(peer.address, text),
                                                        ctx);
    }
};
