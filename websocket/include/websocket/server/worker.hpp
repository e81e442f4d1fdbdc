#pragma once

#include <memory_resource>

#include <tarvik/error.hpp>
#include <websocket/server/conn_manager.hpp>
#include <websocket/server/non_blocking_base.hpp>
#include <websocket/server/worker_state.hpp>

namespace tarvik::websocket::server {

// Whether the layer runs without event loops: false, the HTTP workers' event
// loops drive it. Nothing in this server asks; it is here for code that
// would branch on the mode.
[[nodiscard]] constexpr bool blockingMode() noexcept { return false; }

// The WebSocket worker of one HTTP worker, which owns it and calls it from
// its loop thread (init, deinit, shutdown) and its pool threads (cleanupConn
// and the dispatch through `worker`).
class Worker {
public:
    // `state` must outlive the worker. OutOfMemory (nothing kept).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, WorkerState& state) noexcept {
        return worker.init(allocator, state);
    }
    void deinit() noexcept { worker.deinit(); }
    void shutdown() noexcept { worker.shutdown(); }
    void cleanupConn(HandlerConn& hc) noexcept { worker.cleanupConn(hc); }

    NonBlockingBase worker;
};

}  // namespace tarvik::websocket::server
