#pragma once

// What the router stores for a route and what the request dispatch runs:
// middleware records and the matched route's record. Both are plain structs
// of function pointers and an opaque state pointer, so running them costs an
// indirect call and nothing is allocated per request.

#include <span>
#include <type_traits>

#include <tarvik/error.hpp>

namespace tarvik::request {
class Request;
}
namespace tarvik::response {
struct Response;
}

namespace tarvik {

// The chain cursor of one request (the server's Server::Executor). A
// middleware continues the chain by calling its next().
class Executor;

// One middleware: its own state behind an opaque pointer, and the functions
// that release that state and run it for one request.
//
// The state is shared by every pool thread of every HTTP worker, so execute
// must be safe to call concurrently.
struct Middleware {
    using DeinitFn = void (*)(void* ptr) noexcept;
    using ExecuteFn = Result<void> (*)(void* ptr, request::Request& req, response::Response& res,
                                       Executor& executor) noexcept;

    void* ptr = nullptr;
    DeinitFn deinitFn = nullptr;
    ExecuteFn executeFn = nullptr;

    // Runs the middleware for one request: executeFn(ptr, req, res, executor).
    // The middleware calls executor.next() to run the rest of the chain; an
    // error it returns, or lets through from next(), ends the chain.
    [[nodiscard]] Result<void> execute(request::Request& req, response::Response& res,
                                       Executor& executor) const noexcept {
        return executeFn(ptr, req, res, executor);
    }

    // Releases the middleware's state: deinitFn(ptr).
    void deinit() const noexcept { deinitFn(ptr); }

    // A middleware over `state`, which must outlive it. T provides
    //   Result<void> execute(request::Request&, response::Response&, Executor&) noexcept;
    // and may provide
    //   void deinit() noexcept;
    // which deinit() then calls.
    template <class T>
    [[nodiscard]] static Middleware from(T& state) noexcept {
        static_assert(!std::is_const_v<T>, "a middleware's state is reached through a mutable pointer");
        Middleware m;
        m.ptr = &state;
        m.deinitFn = [](void* p) noexcept {
            if constexpr (requires(T& t) { t.deinit(); }) {
                static_cast<T*>(p)->deinit();
            } else {
                (void)p;
            }
        };
        m.executeFn = [](void* p, request::Request& req, response::Response& res, Executor& executor) noexcept {
            return static_cast<T*>(p)->execute(req, res, executor);
        };
        return m;
    }
};

// The application's handler context, carried with every route. It holds
// nothing: handlers find what they need in the request.
struct HandlerContext {};

// A route's handler: answers the request by filling the response.
using Action = Result<void> (*)(request::Request& req, response::Response& res) noexcept;

// Calls a route's action; the default one calls it and returns its result.
using Dispatcher = Result<void> (*)(Action action, request::Request& req, response::Response& res) noexcept;

// What a matched route yields. Built by the router when the route is added;
// everything it refers to lives as long as the router.
struct DispatchableAction {
    // The route's data, handed to the handler through the request's
    // route_data; nullptr when the route has none.
    void* data = nullptr;
    [[no_unique_address]] HandlerContext handler;
    Action action = nullptr;
    Dispatcher dispatcher = nullptr;
    // The route's middleware chain, in running order.
    std::span<const Middleware> middlewares;
};

}  // namespace tarvik
