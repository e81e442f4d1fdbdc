#include <tarvik/worker/non_blocking.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/fd.hpp>
#include <tarvik/log.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/tarvik.hpp>
#include <tarvik/testing/log.hpp>

namespace tarvik::worker {
namespace {

using State = HTTPConn::State;
using Handover = HTTPConn::Handover;

static_assert(NonBlocking::deadlineAfter(100, 5) == 105);
static_assert(NonBlocking::deadlineAfter(UINT32_MAX - 5, 5) == UINT32_MAX);
static_assert(NonBlocking::deadlineAfter(UINT32_MAX - 5, 2147483647) == UINT32_MAX);

// A request line no parser accepts: lower-case method letters.
constexpr std::string_view kMalformed = "bad! / HTTP/1.1\r\n\r\n";

struct Listener {
    Listener() {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(fd.get(), 64), 0);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    UniqueFd fd;
    sockaddr_in addr{};
};

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Received {
    std::string data;
    bool eof = false;
};

// Reads until the peer closes, for at most the client's receive timeout.
Received readToEnd(int fd) {
    Received out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            out.data.append(buf, static_cast<std::size_t>(n));
        } else {
            out.eof = n == 0 || errno == ECONNRESET;
            return out;
        }
    }
}

void send(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The loop answers a malformed request with a fixed response (400 once the
// parser is in; 500 with a parser that only fails) and closes.
void expectRefused(int fd) {
    Received r = readToEnd(fd);
    EXPECT_TRUE(r.data.starts_with("HTTP/1.1 400 ") || r.data.starts_with("HTTP/1.1 500 ")) << r.data;
    EXPECT_TRUE(r.eof);
}

class WorkerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (loop_thread_.joinable()) {
            stopLoop();
        }
        worker_.deinit();
    }

    void build() {
        config_.thread_pool.count = 2;
        config_.thread_pool.buffer_size = 4096;
        ASSERT_TRUE(worker_.init(std::pmr::new_delete_resource(), server_.requestHandler(), server_._websocket_state, config_).has_value());
    }

    // The test thread plays the loop thread.
    void buildManual() {
        build();
        ASSERT_TRUE(worker_.loop.start().has_value());
        ASSERT_TRUE(worker_.loop.monitorAccept(listener_.fd.get()).has_value());
    }

    UniqueFd connectClient() {
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval timeout{.tv_sec = 60, .tv_usec = 0};  // only ends a hang
        EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&listener_.addr), sizeof(listener_.addr)),
                  0);
        return client;
    }

    // Connects one client and accepts it at `now`; gives its entry.
    Conn& acceptOne(UniqueFd& client, std::uint32_t now) {
        client = connectClient();
        EXPECT_TRUE(readable(listener_.fd.get(), 60000));
        const std::uint64_t before = worker_.len;
        EXPECT_TRUE(worker_.accept(listener_.fd.get(), now).has_value());
        EXPECT_EQ(worker_.len, before + 1);
        return *worker_.request_list.tail;
    }

    // Runs a pool thread's part for an active connection, with `decision`.
    void handOverOnPoolThread(Conn& conn, Handover decision, std::uint32_t now) {
        worker_.swapList(conn, State::active);
        std::thread pool_thread([&] {
            conn.http().handover = decision;
            worker_.handOver(now, conn, conn.http());
        });
        pool_thread.join();
    }

    // Plays the loop thread (waits, events, the pool batch) until `client`
    // has input, and gives the first line it reads: a response's status
    // line. Empty when nothing came before the hang bound.
    std::string awaitStatusLine(int client) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only ends a hang
        bool closed_conn = false;
        while (!readable(client, 10) && std::chrono::steady_clock::now() < give_up) {
            EPoll::Iterator events = worker_.loop.wait(0);
            while (std::optional<Event> ev = events.next()) {
                EXPECT_TRUE(worker_.handleEvent(*ev, 50, listener_.fd.get(), closed_conn));
            }
            if (worker_.thread_pool.batch_size > 0) {
                worker_.thread_pool.flush(worker_.thread_pool.batch_size);
            }
        }
        std::string line;
        if (!readable(client, 0)) {
            return line;
        }
        for (char c = 0; !line.ends_with("\r\n") && ::read(client, &c, 1) == 1;) {
            line += c;
        }
        return line;
    }

    void startLoop() {
        loop_thread_ = std::thread([this] {
            loop_tid_ = ::gettid();
            worker_.run(listener_.fd.get(), ready_);
        });
        ASSERT_TRUE(ready_.try_acquire_for(std::chrono::seconds(60)));
    }

    // How often the loop thread has blocked (in its wait, mostly): from
    // /proc, so a test can tell that the loop went round since some point.
    long loopBlocks() const {
        std::ifstream in("/proc/self/task/" + std::to_string(loop_tid_.load()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
        ADD_FAILURE() << "no voluntary_ctxt_switches for the loop thread";
        return 0;
    }

    // Waits (bounded) until the loop thread has blocked `n` more times.
    void awaitLoopBlocks(long n) const {
        const long from = loopBlocks();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (loopBlocks() < from + n && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(loopBlocks(), from + n) << "the loop did not go round";
    }

    // Waits (bounded) until the worker has accepted `n` more connections
    // than `before` (a metrics reading).
    static void awaitAccepted(std::uint64_t before, std::uint64_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (metrics::metrics.connections.load() - before < n && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(metrics::metrics.connections.load() - before, n);
    }

    void stopLoop() {
        worker_.stop();
        loop_thread_.join();
    }

    config::Config config_;
    Server server_;
    Listener listener_;
    NonBlocking worker_;
    std::counting_semaphore<> ready_{0};
    std::thread loop_thread_;
    std::atomic<pid_t> loop_tid_{0};
};

// --- accepting ---

TEST_F(WorkerTest, AcceptFillsTheRecordAndPausesAtMaxConn) {
    config_.workers.max_conn = 2;
    config_.timeout.request = 30;
    buildManual();
    const std::uint64_t connections = metrics::metrics.connections.load();

    UniqueFd a;
    Conn& first = acceptOne(a, 100);
    HTTPConn& http = first.http();
    EXPECT_EQ(http.getState(), State::request);
    EXPECT_EQ(http.request_count, 1u);
    EXPECT_EQ(http.handover.tag, Handover::Tag::unknown);
    EXPECT_EQ(http.timeout, 130u);
    EXPECT_EQ(http._io_mode, HTTPConn::IOMode::nonblocking);
    EXPECT_NE(http.socket_flags & O_NONBLOCK, 0u);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(::getsockname(a.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    ASSERT_EQ(http.address.family(), AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(http.address.get())->sin_port, local.sin_port);

    UniqueFd b = connectClient();
    UniqueFd c = connectClient();
    ASSERT_TRUE(readable(listener_.fd.get(), 1000));
    ASSERT_TRUE(worker_.accept(listener_.fd.get(), 100).has_value());
    EXPECT_EQ(worker_.len, 2u);
    EXPECT_TRUE(worker_.full);
    EXPECT_EQ(worker_.loop.pauseAccept(listener_.fd.get()).error(), Error::NotFound);  // already out of the set
    EXPECT_TRUE(readable(listener_.fd.get(), 0));                                      // c waits in the backlog
    EXPECT_EQ(metrics::metrics.connections.load() - connections, 2u);

    // Releasing one makes room: accepting resumes with c.
    first.close();
    worker_.disown(first);
    worker_.enableListener(listener_.fd.get());
    EXPECT_FALSE(worker_.full);
    ASSERT_TRUE(worker_.accept(listener_.fd.get(), 101).has_value());
    EXPECT_EQ(worker_.len, 2u);
    EXPECT_FALSE(readable(listener_.fd.get(), 0));
}

TEST_F(WorkerTest, MaxConnZeroNeverAccepts) {
    config_.workers.max_conn = 0;
    buildManual();
    UniqueFd client = connectClient();
    ASSERT_TRUE(readable(listener_.fd.get(), 1000));
    ASSERT_TRUE(worker_.accept(listener_.fd.get(), 1).has_value());
    EXPECT_EQ(worker_.len, 0u);
    EXPECT_TRUE(worker_.full);
    EXPECT_TRUE(readable(listener_.fd.get(), 0));
}

// Handles every event one wait delivers at once; gives how many accept events came.
std::size_t driveWakeUp(NonBlocking& worker, int listener, std::uint32_t now) {
    std::size_t accepts = 0;
    bool closed_conn = false;
    EPoll::Iterator events = worker.loop.wait(0);
    while (std::optional<Event> ev = events.next()) {
        accepts += ev->kind == Event::Kind::accept ? 1 : 0;
        EXPECT_TRUE(worker.handleEvent(*ev, now, listener, closed_conn));
    }
    worker.retryListener(listener, now);
    return accepts;
}

TEST_F(WorkerTest, OutOfDescriptorsStopsWatchingTheListenerForAWhile) {
    buildManual();
    UniqueFd waiting = connectClient();  // its accept will find no descriptor
    ASSERT_TRUE(readable(listener_.fd.get(), 1000));
    {
        // The same line once with descriptors to spare: UndefinedBehaviorSanitizer
        // checks the formatter's dynamic type the first time, through a pipe.
        testing::ExpectLog warm_up("Failed to accept connection: error.ProcessFdQuotaExceeded");
        log::err<log::Scope::tarvik>("Failed to accept connection: {}", Error::ProcessFdQuotaExceeded);
    }
    // The lowest free descriptor becomes the limit: the next accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        testing::ExpectLog expect("[tarvik] (err): Failed to accept connection: error.ProcessFdQuotaExceeded\n");
        // Many wake-ups within the same second: one line, then the listener
        // is out of the set and reports nothing more.
        std::size_t accepts = 0;
        for (int i = 0; i < 50; ++i) {
            accepts += driveWakeUp(worker_, listener_.fd.get(), 100);
        }
        EXPECT_EQ(accepts, 1u);
        EXPECT_EQ(expect.count(), 1u);
        EXPECT_TRUE(worker_.full);
        EXPECT_EQ(worker_.loop.pauseAccept(listener_.fd.get()).error(), Error::NotFound);
        // A second on, it is watched again: one more try, one more line.
        for (int i = 0; i < 50; ++i) {
            accepts += driveWakeUp(worker_, listener_.fd.get(), 101);
        }
        EXPECT_EQ(accepts, 2u);
        EXPECT_EQ(expect.count(), 2u);
        EXPECT_TRUE(worker_.full);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A released connection brings the listener back at once, as at max_conn.
    worker_.enableListener(listener_.fd.get());
    EXPECT_FALSE(worker_.full);
    EXPECT_FALSE(worker_.listener_retry_at.has_value());
    EXPECT_EQ(driveWakeUp(worker_, listener_.fd.get(), 101), 1u);
    EXPECT_EQ(worker_.len, 1u);
}

TEST_F(WorkerTest, FailedReRegistrationOfTheListenerIsRetried) {
    buildManual();
    ASSERT_TRUE(worker_.loop.pauseAccept(listener_.fd.get()).has_value());
    worker_.full = true;
    {
        // A descriptor epoll refuses: the registration fails.
        UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        testing::ExpectLog expect("[tarvik] (err): Failed to enable monitor to listening socket: ");
        worker_.enableListener(file.get());
        EXPECT_EQ(expect.count(), 1u);
    }
    // Not given up: the next wake-up tries again.
    EXPECT_TRUE(worker_.full);
    UniqueFd client = connectClient();
    ASSERT_TRUE(readable(listener_.fd.get(), 1000));
    EXPECT_EQ(driveWakeUp(worker_, listener_.fd.get(), 100), 0u);  // re-registered at the end of this one
    EXPECT_FALSE(worker_.full);
    EXPECT_EQ(driveWakeUp(worker_, listener_.fd.get(), 100), 1u);
    EXPECT_EQ(worker_.len, 1u);
}

TEST_F(WorkerTest, DeadlineThatDoesNotFitSaturates) {
    buildManual();  // timeout.request defaults to 2147483647
    UniqueFd client;
    Conn& conn = acceptOne(client, UINT32_MAX - 10);
    EXPECT_EQ(conn.http().timeout, UINT32_MAX);
}

// --- deadlines ---

TEST_F(WorkerTest, SweepClosesEveryExpiredConnectionWhereverItStands) {
    config_.timeout.request = 5;
    config_.timeout.keepalive = 3;
    buildManual();
    const std::uint64_t timed_out_requests = metrics::metrics.timeout_request.load();
    const std::uint64_t timed_out_idle = metrics::metrics.timeout_keepalive.load();

    UniqueFd a, b, c;
    Conn& shield = acceptOne(a, 100);
    // A kept-alive connection that sent part of its next request keeps its
    // later keep-alive deadline at the head of the request list.
    shield.http().timeout = 1000;
    Conn& expiring = acceptOne(b, 100);
    HTTPConn* expiring_record = &expiring.http();
    ASSERT_NE(expiring_record->req_arena.tryAllocate(100000), nullptr);  // a partial request's memory
    Conn& idle = acceptOne(c, 100);
    handOverOnPoolThread(idle, Handover::keepalive(), 101);
    EXPECT_EQ(idle.http().getState(), State::keepalive);
    EXPECT_EQ(idle.http().timeout, 104u);

    NonBlocking::Sweep sweep = worker_.prepareToWait(104);
    EXPECT_TRUE(sweep.closed);
    EXPECT_EQ(sweep.wait_sec, std::optional<std::int32_t>(1));
    EXPECT_TRUE(readToEnd(c.get()).eof);
    EXPECT_EQ(metrics::metrics.timeout_keepalive.load() - timed_out_idle, 1u);

    sweep = worker_.prepareToWait(105);
    EXPECT_TRUE(sweep.closed);
    EXPECT_EQ(sweep.wait_sec, std::optional<std::int32_t>(1000 - 105));
    EXPECT_TRUE(readToEnd(b.get()).eof);
    EXPECT_FALSE(readable(a.get(), 0));
    EXPECT_EQ(metrics::metrics.timeout_request.load() - timed_out_requests, 1u);
    EXPECT_EQ(worker_.len, 1u);

    // The record went back reset: its next connection starts clean.
    auto reused = worker_.http_conn_pool.acquire();
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(*reused, expiring_record);
    EXPECT_LE((*reused)->req_arena.capacity(), worker_.retain_allocated_bytes);
    worker_.http_conn_pool.release(*reused);

    sweep = worker_.prepareToWait(200);
    EXPECT_FALSE(sweep.closed);
    shield.close();
    worker_.disown(shield);
    sweep = worker_.prepareToWait(2000);
    EXPECT_FALSE(sweep.closed);
    EXPECT_FALSE(sweep.wait_sec.has_value());
}

// --- hand-over ---

TEST_F(WorkerTest, HandOverActsOnTheDecision) {
    config_.timeout.keepalive = 7;
    buildManual();

    struct Row {
        const char* name;
        Handover decision;
        bool closed_by_pool_thread;  // the client sees the end before the signal event
        bool closed_by_loop;         // ... or at the signal event
        bool given_away = false;     // the dispatch took the socket with HTTPConn::disown
    };
    const Row rows[] = {
        {"close", Handover::close(), true, false},
        {"unknown", Handover::unknown(), true, false},
        {"disown", Handover::disown(), false, false, true},
        {"disown decided by hand", Handover::disown(), false, false},
        {"websocket", Handover::websocket(nullptr), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd client;
        Conn& conn = acceptOne(client, 50);
        const int socket = conn.http().stream;
        if (row.given_away) {
            // The dispatch gives the socket away, then the pool thread hands over.
            worker_.swapList(conn, State::active);
            std::thread pool_thread([&] {
                const Result<int> given = conn.http().disown();
                EXPECT_EQ(given, Result<int>(socket));
                EXPECT_EQ(conn.http().handover.tag, Handover::Tag::disown);
                EXPECT_EQ(conn.http().stream, -1);
                worker_.handOver(50, conn, conn.http());
            });
            pool_thread.join();
        } else {
            handOverOnPoolThread(conn, row.decision, 50);
        }
        EXPECT_EQ(conn.http().getState(), State::handover);
        EXPECT_EQ(readable(client.get(), 0), row.closed_by_pool_thread);

        std::vector<Event::Kind> kinds;
        auto events = worker_.loop.wait(0);
        while (auto ev = events.next()) {
            kinds.push_back(ev->kind);
        }
        EXPECT_EQ(kinds, std::vector<Event::Kind>{Event::Kind::signal});

        bool closed_conn = false;
        ::testing::internal::CaptureStderr();
        worker_.processSignal(closed_conn);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed_conn);
        EXPECT_EQ(worker_.len, 0u);
        EXPECT_EQ(err.find("Your tarvik handler must have a `WebsocketHandler` declaration.") != std::string::npos,
                  row.decision.tag == Handover::Tag::websocket);
        if (row.closed_by_pool_thread || row.closed_by_loop) {
            EXPECT_TRUE(readToEnd(client.get()).eof);
        } else {
            // Disowned: still open, and out of the worker's epoll set.
            EXPECT_FALSE(readable(client.get(), 0));
            send(client.get(), "x");
            EXPECT_EQ(worker_.loop.wait(0).size(), 0u);
            EXPECT_TRUE(isOpen(socket));
            ::close(socket);
        }
    }
}

TEST_F(WorkerTest, KeptAliveConnectionGoesStraightToTheKeepaliveList) {
    config_.timeout.keepalive = 7;
    buildManual();
    UniqueFd client;
    Conn& conn = acceptOne(client, 50);
    ASSERT_TRUE(conn.http().blockingMode().has_value());  // a write met would-block
    handOverOnPoolThread(conn, Handover::keepalive(), 60);
    HTTPConn& http = conn.http();
    EXPECT_EQ(http.getState(), State::keepalive);
    EXPECT_EQ(worker_.keepalive_list.inner.head, &conn);
    EXPECT_EQ(http.handover.tag, Handover::Tag::unknown);
    EXPECT_EQ(http.timeout, 67u);
    EXPECT_EQ(http._io_mode, HTTPConn::IOMode::nonblocking);
    EXPECT_NE(::fcntl(http.stream, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(worker_.loop.wait(0).size(), 0u);  // no signal
    EXPECT_FALSE(readable(client.get(), 0));
}

TEST_F(WorkerTest, InputForAConnectionAPoolThreadOwnsWakesTheLoopOnce) {
    buildManual();
    UniqueFd client;
    Conn& conn = acceptOne(client, 50);
    HTTPConn& http = conn.http();
    worker_.swapList(conn, State::active);  // its pool thread is busy, say blocked in a write
    send(client.get(), "G");                // the peer goes on regardless
    bool closed_conn = false;
    std::size_t wakeups = 0;
    for (int i = 0; i < 20; ++i) {
        EPoll::Iterator events = worker_.loop.wait(i == 0 ? 5 : 0);
        while (std::optional<Event> ev = events.next()) {
            ++wakeups;
            EXPECT_TRUE(worker_.handleEvent(*ev, 50, listener_.fd.get(), closed_conn));
        }
    }
    // Level-triggered, it would have been reported at every one of the waits.
    EXPECT_EQ(wakeups, 1u);
    EXPECT_EQ(http.getState(), State::active);
    {
        std::scoped_lock lock(http._mut);
        EXPECT_TRUE(http.read_dropped);
    }

    // Kept alive, the socket is watched again and its input is read.
    std::thread pool_thread([&] {
        http.handover = Handover::keepalive();
        worker_.handOver(51, conn, http);
    });
    pool_thread.join();
    EXPECT_EQ(http.getState(), State::keepalive);
    {
        std::scoped_lock lock(http._mut);
        EXPECT_FALSE(http.read_dropped);
    }
    send(client.get(), "ET / HTTP/1.1\r\n");
    EPoll::Iterator events = worker_.loop.wait(5);
    std::optional<Event> ev = events.next();
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->conn, &conn);
    EXPECT_TRUE(worker_.handleEvent(*ev, 52, listener_.fd.get(), closed_conn));
    EXPECT_EQ(http.getState(), State::request);  // the head is not complete yet
    EXPECT_EQ(http.req_state.len, 16u);          // both pieces were read

    // A connection that never woke the loop while owned goes back without a
    // new registration: it is still in the set.
    worker_.swapList(conn, State::active);
    std::thread second([&] {
        http.handover = Handover::keepalive();
        worker_.handOver(53, conn, http);
    });
    second.join();
    EXPECT_EQ(worker_.loop.monitorRead(conn).error(), Error::AlreadyExists);
}

TEST_F(WorkerTest, ClosedOwnedConnectionIsNotWatchedAgain) {
    buildManual();
    UniqueFd client;
    Conn& conn = acceptOne(client, 50);
    worker_.swapList(conn, State::active);
    send(client.get(), "x");
    bool closed_conn = false;
    EPoll::Iterator events = worker_.loop.wait(5);
    while (std::optional<Event> ev = events.next()) {
        EXPECT_TRUE(worker_.handleEvent(*ev, 50, listener_.fd.get(), closed_conn));
    }
    handOverOnPoolThread(conn, Handover::close(), 51);
    EXPECT_TRUE(readToEnd(client.get()).eof);
    // The signal event releases it; nothing else comes.
    events = worker_.loop.wait(5);
    std::size_t count = 0;
    while (std::optional<Event> ev = events.next()) {
        ++count;
        EXPECT_EQ(ev->kind, Event::Kind::signal);
        EXPECT_TRUE(worker_.handleEvent(*ev, 51, listener_.fd.get(), closed_conn));
    }
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(closed_conn);
    EXPECT_EQ(worker_.len, 0u);
}

TEST_F(WorkerTest, LateEventOfAClosedOwnedConnectionLeavesItsReusedDescriptorAlone) {
    buildManual();
    UniqueFd a_client;
    Conn& a = acceptOne(a_client, 50);
    worker_.swapList(a, State::active);
    const int descriptor = a.getSocket();
    UniqueFd b_client = connectClient();
    ASSERT_TRUE(readable(listener_.fd.get(), 1000));
    // Its pool thread closes the socket and has not moved it yet ...
    std::thread pool_thread([&] {
        a.http().handover = Handover::close();
        worker_.letGoOfSocket(a, true);
    });
    pool_thread.join();
    // ... while the loop accepts a new connection on the same descriptor.
    ASSERT_TRUE(worker_.accept(listener_.fd.get(), 50).has_value());
    Conn& b = *worker_.request_list.tail;
    ASSERT_EQ(b.getSocket(), descriptor);
    // An event for the old entry from the same wake-up must not touch it.
    bool closed_conn = false;
    EXPECT_TRUE(worker_.handleEvent(Event{Event::Kind::recv, &a}, 50, listener_.fd.get(), closed_conn));
    EXPECT_EQ(worker_.loop.monitorRead(b).error(), Error::AlreadyExists);
    worker_.swapList(a, State::handover);
}

// A dispatch gives the socket of its connection away and the new owner
// closes it at once; the loop accepts the next connection on the freed
// number before the worker is done with the old one. What the worker still
// does for the old connection must leave the new one watched.
TEST_F(WorkerTest, DescriptorOfADisownedSocketIsLeftAloneOnceReused) {
    struct Row {
        const char* name;
        bool late_event;  // the wait delivered a readable event of the old connection before it was given away
    };
    const Row rows[] = {
        {"hand-over after the reuse", false},
        {"late event after the reuse", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        buildManual();
        UniqueFd a_client;
        Conn& a = acceptOne(a_client, 50);
        worker_.swapList(a, State::active);
        const int descriptor = a.getSocket();
        std::optional<Event> late;
        if (row.late_event) {
            send(a_client.get(), "x");
            late = worker_.loop.wait(60).next();  // the only socket with input
            ASSERT_TRUE(late.has_value());
            ASSERT_EQ(late->conn, &a);
        }
        UniqueFd b_client = connectClient();
        ASSERT_TRUE(readable(listener_.fd.get(), 60000));
        // The dispatch gives a's socket away and its new owner closes it at once ...
        std::thread dispatch([&] {
            const Result<int> given = a.http().disown();
            ASSERT_EQ(given, Result<int>(descriptor));
            ::close(*given);
        });
        dispatch.join();
        // ... while the loop accepts a new connection on the same descriptor.
        ASSERT_TRUE(worker_.accept(listener_.fd.get(), 50).has_value());
        Conn& b = *worker_.request_list.tail;
        ASSERT_EQ(b.getSocket(), descriptor);
        bool closed_conn = false;
        if (late) {
            EXPECT_TRUE(worker_.handleEvent(*late, 50, listener_.fd.get(), closed_conn));
        }
        // Only then does a's pool thread finish, and the loop release a.
        std::thread pool_thread([&] { worker_.handOver(50, a, a.http()); });
        pool_thread.join();
        worker_.processSignal(closed_conn);
        ASSERT_EQ(worker_.len, 1u);

        // b is read and its request dispatched: the server has no routes.
        send(b_client.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string status = awaitStatusLine(b_client.get());
        EXPECT_TRUE(status.starts_with("HTTP/1.1 404 ")) << "b was not served: '" << status << "'";
        EXPECT_EQ(worker_.loop.monitorRead(b), std::unexpected(Error::AlreadyExists)) << "b was no longer watched";
        worker_.deinit();
    }
}

TEST_F(WorkerTest, EventsOfAConnectionReleasedEarlierInTheWakeUpAreDropped) {
    buildManual();
    UniqueFd a;
    Conn& old_entry = acceptOne(a, 10);
    HTTPConn* old_record = &old_entry.http();
    send(a.get(), "pending bytes");
    // Handed back for an upgrade: the socket stays open and readable until
    // the signal event releases the connection.
    handOverOnPoolThread(old_entry, Handover::websocket(nullptr), 10);
    UniqueFd b = connectClient();

    auto events = worker_.loop.wait(1);
    ASSERT_EQ(events.size(), 3u);  // a readable, the signal, b at the listener

    // Handle the signal and the accept first, whatever order they came in.
    bool closed_conn = false;
    ::testing::internal::CaptureStderr();
    worker_.processSignal(closed_conn);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worker_.accept(listener_.fd.get(), 10).has_value());
    ASSERT_EQ(worker_.len, 1u);
    Conn& reused = *worker_.request_list.head;
    ASSERT_EQ(&reused, &old_entry);  // same node ...
    ASSERT_EQ(&reused.http(), old_record);  // ... and same record, now b's

    // a's readable event is stale: it must not reach b.
    std::size_t handed_out = 0;
    while (auto ev = events.next()) {
        ++handed_out;
        EXPECT_NE(ev->kind, Event::Kind::recv);
        EXPECT_TRUE(worker_.handleEvent(*ev, 10, listener_.fd.get(), closed_conn));
    }
    EXPECT_EQ(handed_out, 2u);
    EXPECT_EQ(worker_.len, 1u);
    EXPECT_EQ(reused.http().getState(), State::request);
    EXPECT_FALSE(readable(b.get(), 100));
    EXPECT_TRUE(readToEnd(a.get()).eof);
}

TEST_F(WorkerTest, HandedBackRecordsAreReleasedOnlyAfterTheirMoverLetGo) {
    // No idle slots: every release tears the record down and the next accept
    // rebuilds one in the same storage, mutex included.
    // Pool threads are joined only at the end, so nothing but the worker's
    // own synchronisation orders a pool thread's last touch of the record
    // before the record's reuse in the next round.
    config_.workers.min_conn = 0;
    buildManual();
    std::vector<std::thread> pool_threads;
    for (int round = 0; round < 100; ++round) {
        UniqueFd client;
        Conn& conn = acceptOne(client, 1);
        worker_.swapList(conn, State::active);
        HTTPConn& http = conn.http();
        http.handover = Handover::close();
        pool_threads.emplace_back([this, &conn, &http] { worker_.handOver(1, conn, http); });
        bool closed_conn = false;
        while (!closed_conn) {
            worker_.processSignal(closed_conn);
        }
        ASSERT_EQ(worker_.len, 0u);
    }
    for (auto& t : pool_threads) {
        t.join();
    }
}

// --- release ---

TEST_F(WorkerTest, DeinitClosesEveryListedConnectionExactlyOnce) {
    buildManual();
    UniqueFd r, act, k, h, w;
    acceptOne(r, 1);
    Conn& active = acceptOne(act, 1);
    Conn& kept = acceptOne(k, 1);
    Conn& closed = acceptOne(h, 1);
    Conn& upgraded = acceptOne(w, 1);
    ASSERT_EQ(worker_.len, 5u);
    worker_.swapList(active, State::active);  // its job never ran
    handOverOnPoolThread(kept, Handover::keepalive(), 1);
    const int closed_socket = closed.http().stream;
    handOverOnPoolThread(closed, Handover::close(), 1);
    handOverOnPoolThread(upgraded, Handover::websocket(nullptr), 1);

    // The pool thread closed h's socket; its number is free and gets reused.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(pipe_fds[0], closed_socket);

    worker_.deinit();
    for (int fd : {r.get(), act.get(), k.get(), w.get()}) {
        EXPECT_TRUE(readToEnd(fd).eof);
    }
    EXPECT_TRUE(isOpen(pipe_fds[0]));  // not closed a second time
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// --- the loop thread ---

TEST_F(WorkerTest, MalformedRequestIsAnsweredAndClosed) {
    testing::ExpectLog placeholder_parser("server error: ", 0);
    build();
    startLoop();
    UniqueFd client = connectClient();
    send(client.get(), kMalformed);
    expectRefused(client.get());
}

TEST_F(WorkerTest, LoopResumesAcceptingWhenAConnectionIsReleased) {
    testing::ExpectLog placeholder_parser("server error: ", 0);
    config_.workers.max_conn = 2;
    build();
    startLoop();
    UniqueFd c1 = connectClient();
    UniqueFd c2 = connectClient();
    UniqueFd c3 = connectClient();
    send(c3.get(), kMalformed);
    EXPECT_FALSE(readable(c3.get(), 300));  // still in the listen backlog

    send(c1.get(), kMalformed);
    expectRefused(c1.get());
    expectRefused(c3.get());  // accepted once c1 was released
    EXPECT_FALSE(readable(c2.get(), 0));

    stopLoop();
    worker_.deinit();
    EXPECT_TRUE(readToEnd(c2.get()).eof);
}

TEST_F(WorkerTest, LoopSweepsIdleConnections) {
    // A deadline the real clock does not reach during the test: the test
    // moves the worker's clock past it.
    config_.timeout.request = 3600;
    build();
    const std::uint64_t before = metrics::metrics.timeout_request.load();
    const std::uint64_t accepted = metrics::metrics.connections.load();
    startLoop();
    UniqueFd c1 = connectClient();
    UniqueFd c2 = connectClient();
    awaitAccepted(accepted, 2);
    EXPECT_FALSE(readable(c1.get(), 0));
    NonBlocking::advanceClock(3600 + 2);
    Received r1 = readToEnd(c1.get());
    Received r2 = readToEnd(c2.get());
    EXPECT_TRUE(r1.eof);
    EXPECT_TRUE(r2.eof);
    EXPECT_EQ(r1.data, "");  // no response
    stopLoop();
    EXPECT_EQ(metrics::metrics.timeout_request.load() - before, 2u);
}

TEST_F(WorkerTest, ConnectionKeptAliveWhileTheLoopSleepsIsStillSwept) {
    config_.timeout.keepalive = 0;
    build();
    const std::uint64_t before = metrics::metrics.timeout_keepalive.load();
    UniqueFd client;
    Conn& conn = acceptOne(client, NonBlocking::timestamp());
    worker_.swapList(conn, State::active);
    startLoop();
    // Past the loop's first sweep, which finds both deadline lists empty: the
    // loop has waited once (its start time is read), then the clock moves on
    // by a sweep interval and the loop goes round twice more (one whole
    // wake-up after the move, which sweeps).
    awaitLoopBlocks(1);
    NonBlocking::advanceClock(2);
    awaitLoopBlocks(2);
    // The pool thread moves the connection to the keep-alive list without
    // waking the loop; only the loop's own bounded wait brings the sweep.
    std::thread pool_thread([&] {
        conn.http().handover = Handover::keepalive();
        worker_.handOver(NonBlocking::timestamp(), conn, conn.http());
    });
    pool_thread.join();
    NonBlocking::advanceClock(2);
    EXPECT_TRUE(readToEnd(client.get()).eof);
    stopLoop();
    EXPECT_EQ(metrics::metrics.timeout_keepalive.load() - before, 1u);
}

TEST_F(WorkerTest, FailedStartStillReportsReady) {
    build();
    {
        testing::ExpectLog expect("[tarvik] (err): Failed to add monitor to listening socket: error.FileDescriptorInvalid");
        std::thread t([this] { worker_.run(-1, ready_); });
        EXPECT_TRUE(ready_.try_acquire_for(std::chrono::seconds(60)));
        t.join();
    }
    {
        // The eventfds are registered already: the second start fails.
        testing::ExpectLog expect("[tarvik] (err): Failed to start event loop: error.AlreadyExists");
        std::thread t([this] { worker_.run(listener_.fd.get(), ready_); });
        EXPECT_TRUE(ready_.try_acquire_for(std::chrono::seconds(60)));
        t.join();
    }
}

}  // namespace
}  // namespace tarvik::worker
