#pragma once

#include <cstddef>
#include <span>

#include <tarvik/error.hpp>
#include <tarvik/middleware.hpp>

namespace tarvik {

// The chain cursor of one request (Server::Executor). The dispatch builds it
// on the pool thread's stack and it lives while the middlewares, the route's
// dispatcher and the handler run; a middleware receives it and continues the
// chain through next().
class Executor {
public:
    // The chain of `middlewares`, then `action`'s dispatcher (nullptr: no
    // route matched).
    Executor(request::Request& req, response::Response& res, std::span<const Middleware> middlewares,
             const DispatchableAction* action) noexcept
        : req(req), res(res), middlewares(middlewares), dispatchable_action(action) {}

    // Runs the next middleware (index is raised first, so a middleware's own
    // call runs the one after it); past the last one the route's dispatcher,
    // or, with no route, status 404 and the body "Not Found". A call after
    // the chain has ended runs that last step again. Returns the first error
    // of the chain.
    [[nodiscard]] Result<void> next() noexcept;

    std::size_t index = 0;  // middlewares started so far
    request::Request& req;
    response::Response& res;
    [[no_unique_address]] HandlerContext handler;
    std::span<const Middleware> middlewares;
    const DispatchableAction* dispatchable_action;
};

}  // namespace tarvik
