#include <tarvik/tarvik.hpp>

#include <unistd.h>

#include <memory>
#include <new>

#include <tarvik/assert.hpp>
#include <tarvik/fallback_allocator.hpp>
#include <tarvik/fd.hpp>
#include <tarvik/log.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/thread.hpp>
#include <tarvik/unless_built.hpp>
#include <tarvik/worker/http_conn.hpp>
#include <tarvik/worker/non_blocking.hpp>

#include "server/listener.hpp"
#include "server/websocket_config.hpp"

namespace tarvik {

Server::Server() noexcept = default;

Server::~Server() {
    if (initialized_) {
        deinit();
    }
}

Result<void> Server::init(std::pmr::memory_resource* alloc, const config::Config& cfg) noexcept {
    TARVIK_ASSERT(!initialized_);
    allocator = alloc;
    // The arena has given out nothing yet: rebuild it over the application's
    // allocator, which everything of the server draws from.
    arena.~Arena();
    ::new (&arena) Arena(alloc);
    try {
        config = cfg;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    TRY(_websocket_state.init(alloc, server::websocketConfig(config)));
    UnlessBuilt websocket_state_guard(initialized_, [this] { _websocket_state.deinit(); });
    std::uint32_t count = config.workerCount();
    // Storage only: a worker is built by listen, in place.
    auto* storage = TRY(arena.allocArray<worker::NonBlocking>(count));
    _workers = std::span<worker::NonBlocking>(storage, count);
    _router = router::Router::init(&arena, &Server::defaultDispatcher);
    _max_request_per_connection = config.timeout.request_count.value_or(UINT64_MAX);
    _listener.reset();
    _middlewares = {};
    _middleware_registry = nullptr;
    live_workers_ = 0;
    listener_closed_ = false;
    close_after_join_ = false;
    initialized_ = true;
    return {};
}

Result<router::Router*> Server::router(RouterConfig options) noexcept {
    auto* copy = TRY(arena.allocArray<Middleware>(options.middlewares.size()));
    std::uninitialized_copy(options.middlewares.begin(), options.middlewares.end(), copy);
    _middlewares = std::span<const Middleware>(copy, options.middlewares.size());
    _router.middlewares = _middlewares;
    return &_router;
}

Result<void> Server::listen() noexcept {
    // Every worker posts it once; it outlives their threads.
    std::counting_semaphore<> ready(0);
    std::unique_lock lock(_mut);
    const auto threads = start(ready);
    lock.unlock();
    _cond.notify_all();
    if (!threads) {
        return fail(threads.error());
    }
    return finish(*threads);
}

Result<std::span<Thread>> Server::start(std::counting_semaphore<>& ready) noexcept {
    const int listener = TRY(replaceListener());
    Thread* handles = TRY(arena.allocArray<Thread>(_workers.size()));
    const std::span<Thread> threads(handles, _workers.size());
    std::uninitialized_value_construct(threads.begin(), threads.end());

    const auto [started, start_error] = startWorkers(listener, threads, ready);
    live_workers_ = started;
    if (start_error) {
        // Stop all, then join, then release, each in index order.
        stopWorkers();
        joinWorkers(threads.first(started));
        releaseWorkers(started);
        std::destroy(threads.begin(), threads.end());
        return fail(*start_error);
    }
    for (std::size_t i = 0; i < started; ++i) {
        ready.acquire();
    }
    return threads;
}

Result<void> Server::finish(std::span<Thread> threads) noexcept {
    joinWorkers(threads);
    const auto loop_error = loopStartError(threads.size());
    {
        std::scoped_lock lock(_mut);
        releaseWorkers(threads.size());
        if (close_after_join_) {
            closeListener();
        }
        close_after_join_ = false;
    }
    std::destroy(threads.begin(), threads.end());
    _cond.notify_all();
    if (loop_error) {
        return fail(*loop_error);
    }
    return {};
}

Result<int> Server::replaceListener() noexcept {
    UniqueFd sock = TRY(server::openListener(config, static_cast<std::uint32_t>(_workers.size())));
    // A listen that ended earlier (or failed after opening its socket) may
    // have left its socket open; this listen's socket is closed anew at stop.
    closeListener();
    _listener = sock.release();
    listener_closed_ = false;
    return *_listener;
}

void Server::closeListener() noexcept {
    if (_listener && !listener_closed_) {
        ::close(*_listener);
        listener_closed_ = true;
    }
}

Server::Started Server::startWorkers(int listener, std::span<Thread> threads,
                                     std::counting_semaphore<>& ready) noexcept {
    Started out;
    for (std::size_t i = 0; i < _workers.size(); ++i) {
        worker::NonBlocking* w = ::new (&_workers[i]) worker::NonBlocking();
        // Every worker reads the server's copy of the configuration while listen runs.
        if (auto built = w->init(allocator, requestHandler(), _websocket_state, config); !built) {
            std::destroy_at(w);
            out.error = built.error();
            return out;
        }
        auto thread = Thread::spawn([w, listener, &ready] { w->run(listener, ready); });
        if (!thread) {
            w->deinit();
            std::destroy_at(w);
            out.error = thread.error();
            return out;
        }
        threads[i] = std::move(*thread);
        ++out.count;
    }
    return out;
}

void Server::stopWorkers() noexcept {
    for (std::size_t i = 0; i < live_workers_; ++i) {
        _workers[i].stop();
    }
}

void Server::joinWorkers(std::span<Thread> threads) noexcept {
    for (Thread& t : threads) {
        t.join();
    }
}

void Server::releaseWorkers(std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        _workers[i].deinit();
        std::destroy_at(&_workers[i]);
    }
    live_workers_ = 0;
}

std::optional<Error> Server::loopStartError(std::size_t count) const noexcept {
    // A worker whose event loop failed to start served nothing; a run where
    // none started reports that instead of success.
    std::optional<Error> first;
    for (std::size_t i = 0; i < count; ++i) {
        const auto err = _workers[i].startError();
        if (!err) {
            return std::nullopt;
        }
        first = first.value_or(*err);
    }
    return first;
}

void Server::stop() noexcept {
    std::scoped_lock lock(_mut);
    if (!_listener) {
        if (!_workers.empty()) {
            log::err<log::Scope::tarvik>("Cannot stop server, .listen() was never called");
        }
        return;
    }
    stopWorkers();
    if (live_workers_ > 0) {
        // A loop may still be inside accept on the listening socket, or about
        // to call it for an event already delivered: closing it now would let
        // it accept on a closed or reused descriptor. listen closes it once
        // every loop has ended.
        close_after_join_ = true;
        return;
    }
    closeListener();
}

void Server::deinit() noexcept {
    _websocket_state.deinit();
    for (MiddlewareItem* item = _middleware_registry; item != nullptr;) {
        MiddlewareItem* next = item->node;
        item->middleware.deinit();
        item = next;
    }
    _middleware_registry = nullptr;
    arena.release();
    _workers = {};
    initialized_ = false;
}

Result<void> Server::defaultDispatcher(Action action, request::Request& req, response::Response& res) noexcept {
    return action(req, res);
}

worker::RequestHandler Server::requestHandler() noexcept {
    return {this, [](void* server, worker::HTTPConn& conn, std::span<std::byte> thread_buf) noexcept {
                static_cast<Server*>(server)->handleRequest(conn, thread_buf);
            }};
}

void Server::handleRequest(worker::HTTPConn& conn, std::span<std::byte> thread_buf) noexcept {
    using Handover = worker::HTTPConn::Handover;

    // Per-request memory: the pool thread's scratch buffer first, the
    // connection's request arena once that is full; nothing is freed singly.
    FallbackAllocator memory(thread_buf, conn.req_arena);
    auto req = request::Request::init(&memory, conn.req_state, conn.stream, conn.address, conn);
    auto res = response::Response::init(&memory, conn, conn.res_state);
    // A response to HEAD carries its head only.
    res.request_method = req.method;

    const DispatchableAction* route = _router.route(req.method, req.method_string, req.url.path, *req.params);
    Executor chain(req, res, route != nullptr ? route->middlewares : _middlewares, route);
    req.route_data = route != nullptr ? route->data : nullptr;

    if (auto result = chain.next(); !result) {
        res.status = 500;
        res.body = "Internal Server Error";
        log::warn("tarvik: unhandled exception for request: {}\nErr: {}", req.url.raw, result.error());
    }

    if (conn.handover.tag == Handover::Tag::unknown) {
        const bool keep = req.canKeepAlive() && conn.request_count < _max_request_per_connection;
        conn.handover = keep ? Handover::keepalive() : Handover::close();
    }
    if (!res.write()) {
        conn.handover = Handover::close();
    }
    if (req.unread_body > 0 && conn.handover.tag == Handover::Tag::keepalive) {
        if (!drain(req)) {
            conn.handover = Handover::close();
        }
    }
    TARVIK_ASSERT(res.written);
}

}  // namespace tarvik
