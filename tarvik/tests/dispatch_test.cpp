// Request dispatch (Server::handleRequest) on a real server: the 500 answer
// to a failing handler and its warn line, the keep-alive decision, the
// request limit per connection and route parameters. The middleware chain
// has its own test (executor_test), the body drain too (drain_test).
#include <tarvik/tarvik.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <tarvik/request.hpp>
#include <tarvik/response.hpp>

#include "support/live_server.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kGetRoot;
using testing::kOk;
using testing::LiveServer;
using testing::plainResponse;

// Always fails, so dispatch has to turn the error into a 500 answer.
Result<void> failing(request::Request&, response::Response&) noexcept { return fail(Error::OutOfMemory); }

// Writes the two route parameters as id|post; a 500 here means the store lacked one of them.
Result<void> showParams(request::Request& req, response::Response& res) noexcept {
    const auto id = req.params->get("id");
    const auto post = req.params->get("post");
    if (!id || !post) {
        res.status = 500;
        return {};
    }
    // TRY returns the append error at once, so a failed append ends the handler before the rest is
    // written.
    TRY(res.buffer.append(*id));
    TRY(res.buffer.append("|"));
    return res.buffer.append(*post);
}

void routes(Server& s) {
    auto* r = s.router().value();
    r->get("/", &testing::okHandler);
    r->get("/x", &failing);
    r->get("/users/:id/posts/:post", &showParams);
}

TEST(Dispatch, HandlerErrorAnswers500AndWarnsOnce) {
    LiveServer srv(testing::smallConfig(), routes);
    // Capture stderr while the request runs.
    std::FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    // The real stderr is kept in saved so it can be put back; dup2 points descriptor 2 at the
    // temporary file, where the server's warn line lands.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(tmp), STDERR_FILENO);
    std::string got;
    std::string after;
    {
        // The client is scoped so its connection is closed before stderr is restored and the log
        // is read.
        Client c(srv.port());
        const std::string expected = plainResponse("500", "Internal Server Error");
        got = c.exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n", expected.size());
        // Kept alive: the same connection answers the next request.
        after = c.exchange(kGetRoot, kOk.size());
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(got, plainResponse("500", "Internal Server Error"));
    EXPECT_EQ(after, kOk);
    // ftell gives the count of bytes written so far, which sizes the buffer before rewinding to
    // read them back.
    std::string log(static_cast<std::size_t>(std::ftell(tmp)), '\0');
    std::rewind(tmp);
    // resize trims the buffer to what fread actually returned.
    log.resize(std::fread(log.data(), 1, log.size(), tmp));
    std::fclose(tmp);
    const std::string line = "tarvik: unhandled exception for request: /x\nErr: error.OutOfMemory\n";
    EXPECT_NE(log.find("(warn): " + line), std::string::npos) << log;
    // Equal first and last positions mean the phrase appears exactly once.
    EXPECT_EQ(log.find("unhandled exception"), log.rfind("unhandled exception")) << "more than one line: " << log;
}

TEST(Dispatch, ConnectionClosesWhenTheRequestAsks) {
    LiveServer srv(testing::smallConfig(), routes);
    struct Row {
        const char* name;
        const char* request;
        bool closes;
    };
    // Each row uses a fresh connection; closes says whether the server must hang up after its
    // answer.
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
            // No close within 100 ms, followed by a second answered request, shows the connection
            // was kept.
            EXPECT_FALSE(c.peerClosed(100ms));
            EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
        }
    }
}

TEST(Dispatch, RequestCountThreeServesTwoThenCloses) {
    auto cfg = testing::smallConfig();
    // With a request_count of 3, the connection serves two requests, and the server closes after
    // the second answer.
    cfg.timeout.request_count = 3;
    LiveServer srv(cfg, routes);
    Client c(srv.port());
    EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
    EXPECT_FALSE(c.peerClosed(50ms));
    EXPECT_EQ(c.exchange(kGetRoot, kOk.size()), kOk);
    bool closed = false;
    // Empty output with closed set means the server hung up without sending anything more.
    EXPECT_EQ(c.recvUntilClose(&closed), "");
    EXPECT_TRUE(closed);
}

TEST(Dispatch, RouteParametersReachTheHandler) {
    LiveServer srv(testing::smallConfig(), routes);
    Client c(srv.port());
    const std::string expected = plainResponse("200", "7|nine");
    // The query string is not part of the matched path, so only 7 and nine reach the handler as
    // parameters.
    EXPECT_EQ(c.exchange("GET /users/7/posts/nine?q=1 HTTP/1.1\r\n\r\n", expected.size()), expected);
    // The store is empty again for the next request on the connection.
    const std::string again = plainResponse("200", "8|x");
    EXPECT_EQ(c.exchange("GET /users/8/posts/x HTTP/1.1\r\n\r\n", again.size()), again);
}

}  // namespace
}  // namespace tarvik
