#pragma once

// The server a user builds, and the rest of the library's root: the chain
// cursor a middleware receives, the body drain, the mode flag, the method and
// protocol enums and the default WebSocket handler all come with this header.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>

#include <tarvik/arena.hpp>
#include <tarvik/blocking_mode.hpp>
#include <tarvik/config.hpp>
#include <tarvik/drain.hpp>
#include <tarvik/error.hpp>
#include <tarvik/executor.hpp>
#include <tarvik/middleware.hpp>
#include <tarvik/router.hpp>
#include <tarvik/types.hpp>
#include <tarvik/websocket_handler.hpp>
#include <websocket/server/worker_state.hpp>

namespace tarvik::worker {
class HTTPConn;
class NonBlocking;
struct RequestHandler;
}  // namespace tarvik::worker

namespace tarvik::request {
class Request;
}
namespace tarvik::response {
struct Response;
}

namespace tarvik {

class Thread;

// One HTTP server: configuration, router, HTTP workers and the listening
// socket. Neither copyable nor movable: the workers and their threads hold
// its address from listen until deinit.
//
// Calling order: init, router (register routes on the result), listen (blocks
// until the server stops), stop (from another thread, or after listen
// returned), deinit.
class Server {
public:
    struct RouterConfig {
        std::span<const Middleware> middlewares;  // empty by default
    };

    // An entry of the middleware registry; deinit releases each one.
    struct MiddlewareItem {
        Middleware middleware;
        MiddlewareItem* node = nullptr;
    };

    using Executor = tarvik::Executor;

    Server() noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Builds the server arena, the WebSocket layer's shared state, the
    // router and the (unbuilt) worker array. Fails with OutOfMemory.
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, const config::Config& config) noexcept;

    // Sets the global middleware list (also inherited by routes added after)
    // and returns the router. Fails with OutOfMemory.
    [[nodiscard]] Result<router::Router*> router(RouterConfig options = {}) noexcept;

    // Opens the listening socket, starts every HTTP worker and blocks until
    // all have ended (after stop). Returns the error of the failing step;
    // when every worker's event loop failed to start, the first such error.
    [[nodiscard]] Result<void> listen() noexcept;

    // Wakes every worker so listen returns, and closes the listening socket
    // (while the workers' loops run, listen closes it after they have ended).
    // Safe from any thread, before, during and after listen.
    void stop() noexcept;

    // Releases the WebSocket shared state, the middlewares and the server
    // arena. After listen returned (or was never called).
    void deinit() noexcept;

    // Runs one complete request on a pool thread: routes it, runs the chain,
    // writes the response, drains a body left on a connection that stays
    // open, and leaves the hand-over decision in conn.handover. Many pool
    // threads run it at once; the router, the global middlewares and the
    // request limit it reads do not change while the server runs.
    void handleRequest(worker::HTTPConn& conn, std::span<std::byte> thread_buf) noexcept;
    // handleRequest of this server, as the workers call it.
    [[nodiscard]] worker::RequestHandler requestHandler() noexcept;

    // Calls the route's action.
    [[nodiscard]] static Result<void> defaultDispatcher(Action action, request::Request& req,
                                                        response::Response& res) noexcept;

    config::Config config;
    std::pmr::memory_resource* allocator = nullptr;
    Arena arena;
    router::Router _router = router::Router::init(nullptr, nullptr);
    std::mutex _mut;  // guards: _workers' records, _listener, live_workers_, listener_closed_, close_after_join_
    std::span<worker::NonBlocking> _workers;
    std::condition_variable _cond;
    std::optional<int> _listener;
    std::uint64_t _max_request_per_connection = UINT64_MAX;
    std::span<const Middleware> _middlewares;
    MiddlewareItem* _middleware_registry = nullptr;
    // Shared by every HTTP worker's WebSocket worker, which point into it.
    websocket::server::WorkerState _websocket_state;

private:
    // What startWorkers got done: workers 0..count-1 run; error is the
    // failure that stopped it, if any.
    struct Started {
        std::size_t count = 0;
        std::optional<Error> error;
    };

    // Opens the listening socket, builds and starts every worker and waits
    // until each has posted `ready`; returns the worker threads. On a failure
    // the workers started so far are stopped, joined and released first.
    // Caller holds _mut.
    [[nodiscard]] Result<std::span<Thread>> start(std::counting_semaphore<>& ready) noexcept;
    // Joins the worker threads (the server's whole run), releases the
    // workers and closes the listening socket when a stop asked for that
    // meanwhile. Fails with the first worker's loop start error when no
    // worker's event loop started.
    [[nodiscard]] Result<void> finish(std::span<Thread> threads) noexcept;

    // Opens this listen's socket and makes it the server's listener, closing
    // one an earlier listen left open. Caller holds _mut. Errors: openListener's.
    [[nodiscard]] Result<int> replaceListener() noexcept;
    // Closes the listening socket unless it is closed already. Caller holds _mut.
    void closeListener() noexcept;
    // Builds each worker in place and starts its thread on `listener`, in
    // index order, up to the first failure (that worker is released again).
    // Each worker posts `ready` once its loop has started (or failed to).
    // Caller holds _mut.
    [[nodiscard]] Started startWorkers(int listener, std::span<Thread> threads,
                                       std::counting_semaphore<>& ready) noexcept;
    // Asks every live worker's loop to end. Caller holds _mut.
    void stopWorkers() noexcept;
    // Joins the threads, in index order.
    static void joinWorkers(std::span<Thread> threads) noexcept;
    // Releases the first `count` workers, in index order, once their threads
    // have ended. Caller holds _mut.
    void releaseWorkers(std::size_t count) noexcept;
    // The first of the first `count` workers' loop start errors when every
    // one of them failed to start its loop; nothing when one of them ran.
    [[nodiscard]] std::optional<Error> loopStartError(std::size_t count) const noexcept;

    std::size_t live_workers_ = 0;   // built and not yet released; stop touches only these
    bool listener_closed_ = false;   // the listening socket is closed exactly once
    bool close_after_join_ = false;  // stop came while loops ran: listen closes the socket after them
    bool initialized_ = false;
};

}  // namespace tarvik
