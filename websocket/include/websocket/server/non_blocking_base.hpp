#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>

#include <tarvik/error.hpp>
#include <websocket/buffer.hpp>
#include <websocket/server/conn_manager.hpp>
#include <websocket/server/worker_state.hpp>

namespace tarvik::websocket::server {

// A WebSocket worker's state: the small-buffer pool, the static buffer size
// and the connection manager. The HTTP worker that owns it calls init, deinit
// and shutdown on its loop thread and the rest from its pool threads, one
// dispatch per record at a time.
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

}  // namespace tarvik::websocket::server
