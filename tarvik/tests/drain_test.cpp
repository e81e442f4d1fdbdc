// The body drain on a real server: a body that the handler left on the
// socket of a kept-alive connection is read away before the next request; a
// peer that stalls mid-body gets its connection closed once the drain gives
// up; a connection that closes anyway is not drained.
#include <tarvik/drain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

#include "support/live_server.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kGetRoot;
using testing::kOk;
using testing::LiveServer;

Result<void> ignoresBody(request::Request&, response::Response& res) noexcept {
    res.body = "ignored";
    return {};
}

TEST(Drain, LazyBodyLeftUnreadIsDrainedBeforeTheNextRequest) {
    auto cfg = testing::smallConfig();
    cfg.request.lazy_read_size = 16;
    LiveServer srv(cfg, [](Server& s) {
        auto* r = s.router().value();
        r->get("/", &testing::okHandler);
        r->post("/upload", &ignoresBody);
    });
    const std::string body(1000, 'b');
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    const std::string answer = testing::plainResponse("200", "ignored");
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

}  // namespace
}  // namespace tarvik
