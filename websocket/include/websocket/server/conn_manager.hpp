#pragma once

#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>

#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/intrusive_list.hpp>
#include <tarvik/object_pool.hpp>
#include <websocket/proto.hpp>
#include <websocket/server/conn.hpp>
#include <websocket/server/handler.hpp>
#include <websocket/server/handshake.hpp>
#include <websocket/websocket.hpp>

namespace tarvik::websocket::server {

// One WebSocket connection record, owned by its worker's connection manager:
// its memory comes from the manager's pool and goes back there at cleanup.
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

// The manager's record list: records linked through their own `next` and
// `prev`, with a count.
using List = IntrusiveList<HandlerConn, true>;

class NonBlockingBase;

// Owns one worker's connection records: their memory, the `active` and
// `pending` lists and their cleanup. Creating records belongs to an upgrade
// step, which this server does not have (the HTTP worker answers no WebSocket
// handshake), so in a running server both lists stay empty and the manager
// only tears down; add is that step's entry point and the tests' way in.
class ConnManager {
public:
    ConnManager() noexcept = default;
    ConnManager(const ConnManager&) = delete;
    ConnManager& operator=(const ConnManager&) = delete;
    ~ConnManager() { deinit(); }

    // Empty lists and record pools over `allocator`; every record added later
    // carries `compression`. The worker's init, before any add.
    void init(std::pmr::memory_resource* allocator, const std::optional<Compression>& compression) noexcept;
    // Frees the memory of every record, listed or not. Idempotent.
    void deinit() noexcept;

    // A new record for `fd`, listed by its state (`active` or `pending`) with
    // a handler. Any thread. OutOfMemory.
    [[nodiscard]] Result<HandlerConn*> add(int fd, const config::SocketAddress& peer,
                                           HandlerConn::State state = HandlerConn::State::active) noexcept;
    // Gives back everything the record holds and the record itself. Pool threads.
    void cleanup(HandlerConn& hc) noexcept;
    // Drops every listed record's reader and closes its socket. Loop thread.
    void shutdown(NonBlockingBase& base) noexcept;
    // shutdown for one list, from `first`; the caller holds `lock`.
    static void shutdownList(HandlerConn* first, NonBlockingBase& base) noexcept;

    std::mutex lock;  // guards: active, pending, pool, compression_pool; taken before a record's cleanup
    std::pmr::memory_resource* allocator = nullptr;
    List active;
    List pending;
    std::optional<ObjectPool<HandlerConn>> pool;
    std::optional<Compression> compression;
    std::optional<ObjectPool<Conn::Compression>> compression_pool;
};

}  // namespace tarvik::websocket::server
