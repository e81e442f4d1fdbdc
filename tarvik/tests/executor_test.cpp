// The chain cursor on a real server: the order in which global and route
// middlewares run around the handler, a middleware that ends the chain, one
// that runs the rest twice, an error passed back along the chain, and the
// 404 step after the global chain.
#include <tarvik/executor.hpp>

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

#include "support/live_server.hpp"

namespace tarvik {
namespace {

using testing::Client;
using testing::kNotFound;
using testing::LiveServer;
using testing::plainResponse;

// Every middleware and handler of one server writes its steps here.
struct Trace {
    std::mutex mut;  // guards: steps
    std::string steps;

    void add(std::string_view step) {
        std::scoped_lock lock(mut);
        steps += step;
    }
    std::string take() {
        std::scoped_lock lock(mut);
        return std::exchange(steps, {});
    }
};

Trace g_trace;

// Notes ">name" before the rest of the chain and "<name" after it, and runs
// the rest `next_calls` times, up to its first error, which it returns; one
// that runs it 0 times answers 403 "stopped".
struct Tag {
    char name;
    int next_calls = 1;

    Result<void> execute(request::Request&, response::Response& res, Executor& executor) noexcept {
        g_trace.add(std::string{'>', name});
        if (next_calls == 0) {
            res.status = 403;
            res.body = "stopped";
            return {};
        }
        auto result = executor.next();
        for (int i = 1; i < next_calls && result; ++i) {
            result = executor.next();
        }
        g_trace.add(std::string{'<', name});
        return result;
    }
};

Result<void> traced(request::Request&, response::Response& res) noexcept {
    g_trace.add("H");
    res.status = 200;
    res.body = "handled";
    return {};
}

Result<void> failing(request::Request&, response::Response&) noexcept { return fail(Error::OutOfMemory); }

TEST(ExecutorChain, OrderShortCircuitAndRepeatedNext) {
    std::array<Tag, 5> tags{Tag{'A'}, Tag{'B'}, Tag{'C'}, Tag{'S', 0}, Tag{'T', 2}};
    const std::array<Middleware, 2> global{Middleware::from(tags[0]), Middleware::from(tags[1])};
    const std::array<Middleware, 1> route{Middleware::from(tags[2])};
    const std::array<Middleware, 2> blocking{Middleware::from(tags[3]), Middleware::from(tags[2])};
    const std::array<Middleware, 1> twice{Middleware::from(tags[4])};
    LiveServer srv(testing::smallConfig(), [&](Server& s) {
        auto* r = s.router({.middlewares = global}).value();
        r->get("/m", &traced, {.middlewares = route});
        r->get("/stop", &traced, {.middlewares = blocking, .middleware_strategy = router::MiddlewareStrategy::replace});
        r->get("/x", &failing);
        r->get("/twice", &traced, {.middlewares = twice, .middleware_strategy = router::MiddlewareStrategy::replace});
    });
    (void)g_trace.take();
    struct Row {
        const char* target;
        std::string response;
        const char* trace;
    };
    const Row rows[] = {
        // Global first, then the route's own, around the handler.
        {"/m", plainResponse("200", "handled"), ">A>B>CH<C<B<A"},
        // The first middleware does not call next: nothing after it runs.
        {"/stop", plainResponse("403", "stopped"), ">S"},
        // Calling next again after the chain has ended runs the handler again.
        {"/twice", plainResponse("200", "handled"), ">THH<T"},
        // The handler's error travels back through every middleware.
        {"/x", plainResponse("500", "Internal Server Error"), ">A>B<B<A"},
        // No route: the global chain runs, then 404 without a Content-Type.
        {"/nope", std::string(kNotFound), ">A>B<B<A"},
    };
    Client c(srv.port());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        std::string req = "GET " + std::string(row.target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(c.exchange(req, row.response.size()), row.response);
        EXPECT_EQ(g_trace.take(), row.trace);
    }
}

}  // namespace
}  // namespace tarvik
