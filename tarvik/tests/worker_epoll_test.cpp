/*
 * Exercises EPoll: the seconds-to-milliseconds timeout conversion, the signal and stop events,
 * accept interest on a listener, and read interest on connection entries. Each fixture builds a
 * fresh EPoll through init and then start. collect drains the iterator that wait returns. Events
 * for connection entries carry the Conn pointer and are filtered in next() by the entry's
 * generation, so size() can count an event that is never handed out.
 */
#include <tarvik/worker/epoll.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tarvik/testing/socket_pair.hpp>
#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {
namespace {

static_assert(EPoll::timeoutMillis(std::nullopt) == -1);

// Negative seconds clamp to zero and products past the int range saturate. 2147483 s gives
// 2147483000 ms, but 2147484 s would give 2147484000, above 2147483647, so it is capped. nullopt
// maps to -1, an unbounded wait.
TEST(EPollTimeout, SecondsToMilliseconds) {
    struct Row {
        std::optional<std::int32_t> sec;
        int ms;
    };
    const Row rows[] = {
        {std::nullopt, -1},          {0, 0},
        {1, 1000},                   {2147483, 2147483000},
        {2147484, 2147483647},       {2147483647, 2147483647},
        {-3, 0},
    };
    for (const Row& row : rows) {
        // -999 only labels the nullopt row in failure output.
        SCOPED_TRACE(row.sec ? *row.sec : -999);
        EXPECT_EQ(EPoll::timeoutMillis(row.sec), row.ms);
    }
}

// Pulls events until next() returns none; stale entries are skipped inside next(), so the result
// can be shorter than the iterator's size().
std::vector<Event> collect(EPoll::Iterator it) {
    std::vector<Event> out;
    while (auto ev = it.next()) {
        out.push_back(*ev);
    }
    return out;
}

class EPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto ep = EPoll::init();
        ASSERT_TRUE(ep.has_value());
        ep_ = std::move(*ep);
        ASSERT_TRUE(ep_.start().has_value());
    }

    EPoll ep_;
};

TEST_F(EPollTest, NothingReadyReturnsNoEvents) {
    auto it = ep_.wait(0);
    EXPECT_EQ(it.size(), 0u);
    EXPECT_FALSE(it.next().has_value());
}

TEST_F(EPollTest, SignalsBetweenWaitsCoalesceIntoOneEvent) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ep_.signal().has_value());
    }
    auto events = collect(ep_.wait(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::signal);
    // Edge-triggered and never read: nothing until the next write.
    EXPECT_TRUE(collect(ep_.wait(0)).empty());
    ASSERT_TRUE(ep_.signal().has_value());
    EXPECT_EQ(collect(ep_.wait(0)).size(), 1u);
}

TEST_F(EPollTest, StopIsReportedAtEveryWaitAfterwards) {
    // After two stop calls, each unbounded wait returns at once with one shutdown event instead of
    // hanging.
    ep_.stop();
    ep_.stop();
    for (int i = 0; i < 2; ++i) {
        auto events = collect(ep_.wait(std::nullopt));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Event::Kind::shutdown);
    }
}

TEST_F(EPollTest, ListenerAcceptEventsAndPause) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    // The listener is bound to port 0, so getsockname is needed to learn the port the kernel
    // picked before the client can connect to it.
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    ASSERT_TRUE(ep_.monitorAccept(listener).has_value());
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    auto events = collect(ep_.wait(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::accept);

    // Pausing takes the listener out of the set, so the pending connection stops reporting. A
    // second pause finds nothing to remove and fails with NotFound.
    ASSERT_TRUE(ep_.pauseAccept(listener).has_value());
    EXPECT_TRUE(collect(ep_.wait(0)).empty());
    auto again = ep_.pauseAccept(listener);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), Error::NotFound);
    ::close(client);
    ::close(listener);
}

// An entry over an HTTP record whose socket is `sockets.ours`.
struct SocketConn {
    // The record's stream borrows our end's descriptor. sockets is declared first, so it is built
    // before record and node and destroyed after them.
    SocketConn() { record.stream = sockets.ours.get(); }

    testing::SocketPair sockets{SOCK_NONBLOCK | SOCK_CLOEXEC};
    HTTPConn record{std::pmr::new_delete_resource()};
    // The node starts at generation 7; a later test moves this away and back to make its events
    // stale and then live again.
    Conn node{record, 7};
};

TEST_F(EPollTest, ConnectionEventsCarryTheirEntry) {
    SocketConn c;
    ASSERT_TRUE(ep_.monitorRead(c.node).has_value());
    EXPECT_TRUE(collect(ep_.wait(0)).empty());

    ASSERT_EQ(::write(c.sockets.peer.get(), "x", 1), 1);
    auto events = collect(ep_.wait(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::recv);
    EXPECT_EQ(events[0].conn, &c.node);
    // Level-triggered: reported again while unread.
    EXPECT_EQ(collect(ep_.wait(0)).size(), 1u);

    // Registering the same entry twice fails with AlreadyExists.
    auto twice = ep_.monitorRead(c.node);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), Error::AlreadyExists);

    // A hang-up is a plain recv as well; the read finds out.
    char buf[4];
    // The byte is read first, so the next event can only come from the peer closing, not from
    // leftover data.
    ASSERT_EQ(::read(c.record.stream, buf, sizeof(buf)), 1);
    c.sockets.peer.reset();
    events = collect(ep_.wait(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::recv);
}

TEST_F(EPollTest, EventsOfAReleasedEntryAreDropped) {
    SocketConn released;
    SocketConn live;
    ASSERT_TRUE(ep_.monitorRead(released.node).has_value());
    ASSERT_TRUE(ep_.monitorRead(live.node).has_value());
    ASSERT_EQ(::write(released.sockets.peer.get(), "x", 1), 1);
    ASSERT_EQ(::write(live.sockets.peer.get(), "y", 1), 1);

    auto it = ep_.wait(5);
    ASSERT_EQ(it.size(), 2u);
    // The first event handled releases the other entry (as a signal event
    // releasing handed-back connections does), then the entry is reused.
    released.node.generation = 0;
    auto first = it.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->conn, &live.node);
    EXPECT_FALSE(it.next().has_value());

    // Reused under a new generation: the old registration's events stay stale.
    released.node.generation = 8;
    auto events = collect(ep_.wait(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].conn, &live.node);

    // Once taken out of the set the socket reports nothing.
    ASSERT_TRUE(ep_.unmonitorRead(live.node).has_value());
    // Back at 7, released's event, level-triggered and still unread, is handed out again, and it
    // is now the only one since live was removed.
    released.node.generation = 7;
    events = collect(ep_.wait(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].conn, &released.node);
}

TEST_F(EPollTest, RearmedInterestFiresOncePerRearm) {
    SocketConn c;
    // One-shot interest disarms after one report, so the unread byte stays silent until rearmRead
    // arms it again.
    ASSERT_TRUE(ep_.monitorReadOneShot(c.node).has_value());
    ASSERT_EQ(::write(c.sockets.peer.get(), "x", 1), 1);
    EXPECT_EQ(collect(ep_.wait(5)).size(), 1u);
    EXPECT_TRUE(collect(ep_.wait(0)).empty());
    ASSERT_TRUE(ep_.rearmRead(c.node).has_value());
    EXPECT_EQ(collect(ep_.wait(5)).size(), 1u);
}

}  // namespace
}  // namespace tarvik::worker
