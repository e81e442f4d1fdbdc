#pragma once

#include <memory_resource>

#include <tarvik/error.hpp>
#include <websocket/buffer.hpp>
#include <websocket/server/config.hpp>
#include <websocket/server/handshake.hpp>

namespace tarvik::websocket::server {

// The state every HTTP worker of one server shares: the configuration, the
// handshake-state pool and the large-buffer provider. Built in place by init
// and kept at one address until deinit, since every WebSocket worker points
// into it. init and deinit run on the thread that starts and stops the server;
// the pool and the provider lock for themselves.
class WorkerState {
public:
    WorkerState() noexcept = default;
    WorkerState(const WorkerState&) = delete;
    WorkerState& operator=(const WorkerState&) = delete;
    ~WorkerState() { deinit(); }

    // Builds the handshake-state pool and the large-buffer provider from
    // `config` and keeps a copy of it. OutOfMemory (nothing kept).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, const Config& config) noexcept;
    // Releases the handshake-state pool, then the provider. Idempotent.
    void deinit() noexcept;

    Config config;
    handshake::Pool* handshake_pool = nullptr;
    buffer::Provider buffer_provider;
};

}  // namespace tarvik::websocket::server
