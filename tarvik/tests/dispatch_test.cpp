// Request dispatch on a real server: the middleware chain, 404 and 500
// answers, the keep-alive decision, the request limit per connection, the
// drain of a lazily read body and route parameters.
#include <tarvik/tarvik.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <tarvik/request.hpp>
#include <tarvik/response.hpp>

#include "support/live_server.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kNotFound;
using testing::kOk;
using testing::LiveServer;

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

// Notes ">name" before the rest of the chain and "<name" after it; a
// blocking one answers 403 "stopped" and does not call next.
struct Tag {
    char name;
    bool calls_next = true;

    Result<void> execute(request::Request&, response::Response& res, Executor& executor) noexcept {
        g_trace.add(std::string{'>', name});
        if (!calls_next) {
            res.status = 403;
            res.body = "stopped";
            return {};
        }
        auto result = executor.next();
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

Result<void> ignoresBody(request::Request&, response::Response& res) noexcept {
    res.body = "ignored";
    return {};
}

Result<void> showParams(request::Request& req, response::Response& res) noexcept {
    const auto id = req.params->get("id");
    const auto post = req.params->get("post");
    if (!id || !post) {
        res.status = 500;
        return {};
    }
    TRY(res.buffer.append(*id));
    TRY(res.buffer.append("|"));
    return res.buffer.append(*post);
}

std::string plain(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + " \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

constexpr std::string_view kGetRoot = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { (void)g_trace.take(); }

    std::array<Tag, 4> tags_{Tag{'A'}, Tag{'B'}, Tag{'C'}, Tag{'S', false}};
    std::array<Middleware, 2> global_{Middleware::from(tags_[0]), Middleware::from(tags_[1])};
    std::array<Middleware, 1> route_{Middleware::from(tags_[2])};
    std::array<Middleware, 2> blocking_{Middleware::from(tags_[3]), Middleware::from(tags_[2])};

    LiveServer::Setup routes(config::Config&) {
        return [this](Server& s) {
            auto* r = s.router({.middlewares = global_}).value();
            r->get("/", &testing::okHandler);
            r->get("/m", &traced, {.middlewares = route_});
            r->get("/stop", &traced, {.middlewares = blocking_, .middleware_strategy = router::MiddlewareStrategy::replace});
            r->get("/x", &failing);
            r->post("/upload", &ignoresBody);
            r->get("/users/:id/posts/:post", &showParams);
        };
    }

    config::Config base() {
        config::Config cfg;
        cfg.thread_pool.count = 2;
        cfg.workers.min_conn = 2;
        return cfg;
    }
};

TEST_F(Dispatch, MiddlewareChainOrderAndShortCircuit) {
    auto cfg = base();
    LiveServer srv(cfg, routes(cfg));
    struct Row {
        const char* target;
        std::string response;
        const char* trace;
    };
    const Row rows[] = {
        // Global first, then the route's own, around the handler.
        {"/m", plain("200", "handled"), ">A>B>CH<C<B<A"},
        // The first middleware does not call next: nothing after it runs.
        {"/stop", plain("403", "stopped"), ">S"},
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

TEST_F(Dispatch, HandlerErrorAnswers500AndWarnsOnce) {
    auto cfg = base();
    LiveServer srv(cfg, routes(cfg));
    // Capture stderr while the request runs.
    std::FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(tmp), STDERR_FILENO);
    std::string got;
    std::string after;
    {
        Client c(srv.port());
        const std::string expected = plain("500", "Internal Server Error");
        got = c.exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n", expected.size());
        // Kept alive: the same connection answers the next request.
        after = c.exchange(kGetRoot, kOk.size());
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(got, plain("500", "Internal Server Error"));
    EXPECT_EQ(after, kOk);
    std::string log(static_cast<std::size_t>(std::ftell(tmp)), '\0');
    std::rewind(tmp);
    log.resize(std::fread(log.data(), 1, log.size(), tmp));
    std::fclose(tmp);
    const std::string line = "tarvik: unhandled exception for request: /x\nErr: error.OutOfMemory\n";
    EXPECT_NE(log.find("(warn): " + line), std::string::npos) << log;
    EXPECT_EQ(log.find("unhandled exception"), log.rfind("unhandled exception")) << "more than one line: " << log;
}

TEST_F(Dispatch, ConnectionClosesWhenTheRequestAsks) {
    auto cfg = base();
    LiveServer srv(cfg, routes(cfg));
    struct Row {
        const char* name;
        const char* request;
        bool closes;
    };
    const Row rows[] = {
        {"HTTP/1.1 default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", true},
        {"connection: close", "GET / HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n", true},
        {"Connection: Close header name any case", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Client c(srv.port());
        EXPECT_EQ(c.exchange(row.request, kOk.size()), kOk);
        if (row.closes) {
            bool closed = false;
            EXPECT_EQ(c.recvUntilClose(&closed), "");
            EXPECT_TRUE(closed);
        } else {
            EXPECT_FALSE(c.peerClosed(100ms));
            EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
        }
    }
}

TEST_F(Dispatch, RequestCountThreeServesTwoThenCloses) {
    auto cfg = base();
    cfg.timeout.request_count = 3;
    LiveServer srv(cfg, routes(cfg));
    Client c(srv.port());
    EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
    EXPECT_FALSE(c.peerClosed(50ms));
    EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
    bool closed = false;
    EXPECT_EQ(c.recvUntilClose(&closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(Dispatch, LazyBodyLeftUnreadIsDrainedBeforeTheNextRequest) {
    auto cfg = base();
    cfg.request.lazy_read_size = 16;
    LiveServer srv(cfg, routes(cfg));
    const std::string body(1000, 'b');
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    const std::string answer = plain("200", "ignored");
    {
        SCOPED_TRACE("rest of the body arrives after the answer");
        Client c(srv.port());
        ASSERT_TRUE(c.send(head + body.substr(0, 10)));
        EXPECT_EQ(c.recvExactly(answer.size()), answer);
        ASSERT_TRUE(c.send(body.substr(10)));
        // Only if the 990 bytes were drained does this parse as a new request.
        EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
    }
    {
        // The drain gives up after its time-out; the receive time-out of
        // the client only ends a hang.
        SCOPED_TRACE("peer stalls mid-body: closed once the drain gives up");
        Client c(srv.port(), 60000ms);
        ASSERT_TRUE(c.send(head + body.substr(0, 10)));
        EXPECT_EQ(c.recvExactly(answer.size()), answer);
        bool closed = false;
        EXPECT_EQ(c.recvUntilClose(&closed), "");
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("connection closed anyway: answered and closed, no drain");
        Client c(srv.port(), 60000ms);
        const std::string head10 = "POST /upload HTTP/1.0\r\nContent-Length: 1000\r\n\r\n";
        ASSERT_TRUE(c.send(head10 + body.substr(0, 10)));
        bool closed = false;
        EXPECT_EQ(c.recvUntilClose(&closed), answer);
        EXPECT_TRUE(closed);
    }
}

TEST_F(Dispatch, RouteParametersReachTheHandler) {
    auto cfg = base();
    LiveServer srv(cfg, routes(cfg));
    Client c(srv.port());
    const std::string expected = plain("200", "7|nine");
    EXPECT_EQ(c.exchange("GET /users/7/posts/nine?q=1 HTTP/1.1\r\n\r\n", expected.size()), expected);
    // The store is empty again for the next request on the connection.
    const std::string again = plain("200", "8|x");
    EXPECT_EQ(c.exchange("GET /users/8/posts/x HTTP/1.1\r\n\r\n", again.size()), again);
}

}  // namespace
}  // namespace tarvik
