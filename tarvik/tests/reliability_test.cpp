// The server under hostile input, slow peers, connection and descriptor
// limits, and concurrent traffic with a stop in the middle. Every test runs a
// real server on 127.0.0.1 and afterwards checks that it still answers GET /
// exactly and that its threads and descriptors are back where they were
// (leaks are LeakSanitizer's part).
#include <tarvik/tarvik.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/log.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/testing/eventually.hpp>
#include <tarvik/testing/log.hpp>
#include <tarvik/worker/non_blocking.hpp>

#include "support/live_server.hpp"

extern char** environ;

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::answersRoot;
using testing::eventually;
using testing::Client;
using testing::fdCount;
using testing::k400;
using testing::k413;
using testing::k431;
using testing::kNotFound;
using testing::kOk;
using testing::LiveServer;
using testing::threadCount;

// Threads of the process once any thread has run: ThreadSanitizer starts a
// thread of its own with the first one, which is never joined.
int baselineThreads() {
    std::thread([] {}).join();
    return threadCount();
}

const std::string& bigBody() {
    static const std::string body(4 << 20, 'z');
    return body;
}

Result<void> bigHandler(request::Request&, response::Response& res) noexcept {
    res.body = bigBody();
    return {};
}

// Answers its parameter, so each client can tell its answer from a neighbour's.
Result<void> echoHandler(request::Request& req, response::Response& res) noexcept {
    res.body = req.params->get("id").value_or("?");
    return {};
}

std::string echoResponse(std::string_view id) {
    return "HTTP/1.1 200 \r\nContent-Length: " + std::to_string(id.size()) + "\r\n\r\n" + std::string(id);
}

void routes(Server& s) {
    auto* r = s.router().value();
    r->get("/", &testing::okHandler);
    r->get("/big", &bigHandler);
    r->get("/echo/:id", &echoHandler);
}

// The process-wide counters this file checks.
struct Counters {
    std::uint64_t connections, requests, timeout_request, timeout_keepalive, internal_error, invalid_request,
        header_too_big, body_too_big;

    static Counters now() {
        const auto& m = metrics::metrics;
        return {m.connections.load(),     m.requests.load(),       m.timeout_request.load(),
                m.timeout_keepalive.load(), m.internal_error.load(), m.invalid_request.load(),
                m.header_too_big.load(),  m.body_too_big.load()};
    }
    Counters operator-(const Counters& o) const {
        return {connections - o.connections,         requests - o.requests,
                timeout_request - o.timeout_request, timeout_keepalive - o.timeout_keepalive,
                internal_error - o.internal_error,   invalid_request - o.invalid_request,
                header_too_big - o.header_too_big,   body_too_big - o.body_too_big};
    }
};

// After a test's traffic: the server answers, and the threads and
// descriptors are as before it (descriptors of closed peers go shortly after
// their close is seen).
void expectRecovered(std::uint16_t port, int threads, int fds) {
    EXPECT_TRUE(answersRoot(port));
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(eventually([&] { return fdCount() == fds; })) << fdCount() << " descriptors, expected " << fds;
}

// `n` kept-alive clients, each answered once and silent from then on.
std::vector<std::unique_ptr<Client>> keptAliveClients(std::uint16_t port, int n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(clients.back()->exchange("GET / HTTP/1.1\r\n\r\n", kOk.size()), kOk);
    }
    return clients;
}

// --- hostile bytes ---

std::vector<std::string> corpus() {
    std::vector<std::string> out;
    const auto dir = std::filesystem::path(__FILE__).parent_path() / ".." / "fuzz" / "corpus" / "request";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() > 1) {
            out.push_back(bytes.substr(1));  // byte 0 selects the fuzz run's options
        }
    }
    if (out.empty()) {
        out.push_back("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether `stream` is what one connection may receive: whole answers the
// routes give, an interim 100 Continue, and at most one fixed error response
// at the end. After a reset (`cut`) a prefix of such a stream is enough.
bool plausibleStream(std::string_view stream, bool cut) {
    static const std::string kNotFoundHead(kNotFound.substr(0, kNotFound.find("\r\n\r\n") + 4));
    static const std::string kOkHead(kOk.substr(0, kOk.find("\r\n\r\n") + 4));
    const std::string_view answers[] = {kOk, kNotFound, kOkHead, kNotFoundHead, request::State::kContinue};
    const std::string_view last[] = {k400, k413, k431};
    while (!stream.empty()) {
        bool matched = false;
        for (std::string_view a : answers) {
            if (stream.starts_with(a)) {
                stream.remove_prefix(a.size());
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        for (std::string_view a : last) {
            if (stream == a || (cut && a.starts_with(stream))) {
                return true;
            }
        }
        for (std::string_view a : answers) {
            if (cut && a.starts_with(stream)) {
                return true;
            }
        }
        return false;
    }
    return true;
}

enum class Kind { corpus, mutated, half, random, bad_utf8, nul, huge_line, endless, reset_request, reset_response,
                  neighbour, kCount };

struct Outcome {
    bool ok = true;
    std::string what;
};

// The bytes a one-shot hostile client sends before it shuts its side.
std::string hostileBytes(Kind kind, const std::string& seed, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::string bytes;
    switch (kind) {
        case Kind::corpus: bytes = seed; break;
        case Kind::mutated:
            bytes = seed;
            for (std::size_t i = 0, n = 1 + pick(6); i < n && !bytes.empty(); ++i) {
                switch (pick(3)) {
                    case 0: bytes[pick(bytes.size())] ^= static_cast<char>(1u << pick(8)); break;
                    case 1: bytes.insert(pick(bytes.size()), 1, static_cast<char>(rng())); break;
                    case 2: bytes.erase(pick(bytes.size()), 1); break;
                }
            }
            break;
        case Kind::half: bytes = seed.substr(0, pick(seed.size())); break;
        case Kind::random:
            bytes.resize(1 + pick(600));
            for (char& b : bytes) {
                b = static_cast<char>(rng());
            }
            break;
        case Kind::bad_utf8: bytes = "GET /\xff\xfe\xc3\x28 HTTP/1.1\r\nX-Name: \xed\xa0\x80\xf8\x88\r\n\r\n"; break;
        case Kind::nul: {
            static constexpr char kNul[] = "GET /\0a HTTP/1.1\r\nX: a\0b\r\n\0\r\n\r\n";
            bytes = std::string(kNul, sizeof(kNul) - 1);
            break;
        }
        case Kind::huge_line: bytes = "GET / HTTP/1.1\r\nX-Huge: " + std::string(6000 + pick(20000), 'h') + "\r\n\r\n"; break;
        default: break;  // the kinds that talk to the server rather than send once
    }
    return bytes;
}

// Sends `bytes`, shuts the sending side and reads until the server closes:
// what came back must be a plausible stream.
Outcome sendAndExpectClose(Client& c, const std::string& bytes) {
    (void)c.send(bytes);  // the server may answer and close before it has all
    ::shutdown(c.fd(), SHUT_WR);
    bool closed = false;
    errno = 0;
    std::string got = c.recvUntilClose(&closed);
    const bool cut = errno == ECONNRESET;
    if (!closed) {
        return {false, "no close within 30 s (hang) after " + ::testing::PrintToString(bytes.substr(0, 200))};
    }
    if (!plausibleStream(got, cut)) {
        return {false, "answer " + ::testing::PrintToString(got.substr(0, 300)) + " to " +
                           ::testing::PrintToString(bytes.substr(0, 300))};
    }
    return {};
}

// Header lines until the server answers or closes (bounded).
Outcome endlessHeaders(Client& c) {
    if (!c.send("GET / HTTP/1.1\r\n")) {
        return {false, "send failed"};
    }
    for (int i = 0; i < 4000; ++i) {
        if (!c.send("X-Line: endless endless endless\r\n")) {
            break;
        }
        if (i % 64 == 63 && c.peerClosed(0ms)) {
            break;
        }
    }
    bool closed = false;
    std::string got = c.recvUntilClose(&closed);
    if (!closed || !plausibleStream(got, true)) {
        return {false, "endless headers: " + ::testing::PrintToString(got)};
    }
    return {};
}

// Three requests on one connection, each answered with its own id.
Outcome neighbour(Client& c, std::size_t index) {
    const std::string id = std::to_string(index);
    const std::string want = echoResponse(id);
    for (int i = 0; i < 3; ++i) {
        std::string got = c.exchange("GET /echo/" + id + " HTTP/1.1\r\n\r\n", want.size());
        if (got != want) {
            return {false, "neighbour " + id + " got " + ::testing::PrintToString(got)};
        }
    }
    return {};
}

// Client number `index`: its kind, seed and bytes follow from the index alone.
Outcome hostileClient(std::uint16_t port, std::size_t index, const std::vector<std::string>& seeds) {
    std::mt19937 rng(static_cast<std::uint32_t>(index));
    const auto kind = static_cast<Kind>(index % static_cast<std::size_t>(Kind::kCount));
    const std::string& seed = seeds[rng() % seeds.size()];
    Client c(port, 30000ms);  // the time-out only ends a hang
    if (!c.connected()) {
        return {false, "connect failed"};
    }
    switch (kind) {
        case Kind::endless: return endlessHeaders(c);
        case Kind::reset_request:
            (void)c.send(seed.substr(0, rng() % seed.size()));
            c.reset();
            return {};
        case Kind::reset_response:
            (void)c.send("GET /big HTTP/1.1\r\n\r\n");
            (void)c.recvExactly(1 + rng() % 1000);
            c.reset();
            return {};
        case Kind::neighbour: return neighbour(c, index);
        default: return sendAndExpectClose(c, hostileBytes(kind, seed, rng));
    }
}

// What a run of many hostile clients found.
struct HostileRun {
    std::size_t failures = 0;
    std::vector<std::string> first_failures;  // the first of each thread that had one
};

// Runs clients 0 .. total-1, spread over `threads` threads at once.
HostileRun runHostileClients(std::uint16_t port, std::size_t total, int threads) {
    const auto seeds = corpus();
    std::atomic<std::size_t> failures{0};
    std::vector<std::string> first_failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < total; i += static_cast<std::size_t>(threads)) {
                Outcome o = hostileClient(port, i, seeds);
                if (o.ok) {
                    continue;
                }
                ++failures;
                auto& first = first_failures[static_cast<std::size_t>(t)];
                if (first.empty()) {
                    first = "#" + std::to_string(i) + ": " + o.what;
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    std::erase(first_failures, std::string());
    return {failures.load(), std::move(first_failures)};
}

TEST(Reliability, HostileBytesGetAFixedAnswerOrACloseAndHarmNoNeighbour) {
    config::Config cfg;
    cfg.workers.count = 2;
    cfg.thread_pool.count = 4;
    cfg.request.max_body_size = 4096;
    const int threads_before = baselineThreads();
    {
        LiveServer srv(cfg, &routes);
        const int threads = threadCount();
        const int fds = fdCount();
        const Counters before = Counters::now();
        const std::size_t total = 3000;

        const HostileRun run = runHostileClients(srv.port(), total, 16);

        EXPECT_EQ(run.failures, 0u);
        for (const auto& f : run.first_failures) {
            ADD_FAILURE() << f;
        }
        expectRecovered(srv.port(), threads, fds);
        const Counters d = Counters::now() - before;
        EXPECT_EQ(d.connections, total + 1);  // every client and the last GET /
        EXPECT_GT(d.invalid_request, total / 10);
        EXPECT_EQ(d.internal_error, 0u);
        EXPECT_TRUE(srv.stop());
    }
    EXPECT_EQ(threadCount(), threads_before);
}

// --- counters ---

TEST(Reliability, CountersMatchWhatTheClientsDid) {
    config::Config cfg;
    cfg.workers.count = 2;
    cfg.thread_pool.count = 2;
    cfg.request.max_body_size = 1024;
    LiveServer srv(cfg, &routes);
    const Counters before = Counters::now();

    auto closedAfter = [&](std::string_view request, std::string_view expected) {
        Client c(srv.port());
        bool closed = false;
        EXPECT_TRUE(c.send(request));
        EXPECT_EQ(c.recvUntilClose(&closed), expected);
        EXPECT_TRUE(closed);
    };
    for (int i = 0; i < 20; ++i) {  // 20 connections, 60 requests
        Client c(srv.port());
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(c.exchange("GET / HTTP/1.1\r\n\r\n", kOk.size()), kOk);
        }
    }
    for (int i = 0; i < 5; ++i) {  // 5 connections, 5 requests without a route
        Client c(srv.port());
        EXPECT_EQ(c.exchange("GET /nope HTTP/1.1\r\n\r\n", kNotFound.size()), kNotFound);
    }
    for (int i = 0; i < 10; ++i) {  // 10 invalid
        closedAfter("GET / HTTP/1.1\r\nNo colon here\r\n\r\n", k400);
    }
    // A head of exactly the buffer size (4096) without its end: nothing is
    // left unread, so the answer is not lost to a reset.
    std::string big = "GET / HTTP/1.1\r\nX: ";
    big.resize(request::State::kDefaultBufferSize, 'a');
    for (int i = 0; i < 5; ++i) {  // 5 too-big heads: invalid and header_too_big
        closedAfter(big, k431);
    }
    for (int i = 0; i < 5; ++i) {  // 5 too-big bodies
        closedAfter("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", k413);
    }
    for (int i = 0; i < 5; ++i) {  // 5 resets mid-request: a connection, nothing else
        Client c(srv.port());
        EXPECT_TRUE(c.send("GET / HT"));
        c.reset();
    }
    EXPECT_TRUE(eventually([&] { return (Counters::now() - before).connections >= 50; }));
    EXPECT_TRUE(answersRoot(srv.port()));  // one more connection and request
    const Counters d = Counters::now() - before;
    EXPECT_EQ(d.connections, 51u);
    EXPECT_EQ(d.requests, 66u);
    EXPECT_EQ(d.invalid_request, 15u);
    EXPECT_EQ(d.header_too_big, 5u);
    EXPECT_EQ(d.body_too_big, 5u);
    EXPECT_EQ(d.internal_error, 0u);
    EXPECT_EQ(d.timeout_request, 0u);
    EXPECT_EQ(d.timeout_keepalive, 0u);
}

// --- slow peers ---

// How long a wait for a peer's close may take before it counts as a hang.
constexpr auto kHang = 120s;

// Slowloris peers, a thread each: a header byte every 100 ms, never a whole
// head, until the server closes the connection (or kHang passes).
class SlowPeers {
public:
    SlowPeers(std::uint16_t port, int n) : closed_(static_cast<std::size_t>(n), 0) {
        for (std::size_t i = 0; i < closed_.size(); ++i) {
            threads_.emplace_back([this, port, i] { run(port, i); });
        }
    }
    ~SlowPeers() { join(); }

    // Every peer has connected and sent the start of its head.
    [[nodiscard]] bool allStarted() const { return started_ == static_cast<int>(closed_.size()); }

    // Waits for every peer to end; how many saw the server close.
    long closedCount() {
        join();
        return std::count(closed_.begin(), closed_.end(), 1);
    }

private:
    void run(std::uint16_t port, std::size_t i) {
        Client c(port);
        const bool sent = c.send("GET / HTTP/1.1\r\nX-Slow: ");
        ++started_;
        const auto end = Clock::now() + kHang;
        while (sent && Clock::now() < end) {
            if (c.peerClosed(100ms) || !c.send("s")) {
                closed_[i] = 1;
                return;
            }
        }
    }
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    std::atomic<int> started_{0};
    std::vector<char> closed_;
    std::vector<std::thread> threads_;
};

// Clients that each send one request and ask for a close; how many got kOk.
int serveFastClients(std::uint16_t port, int n) {
    int served = 0;
    for (int i = 0; i < n; ++i) {
        Client c(port, 30000ms);
        served += c.exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", kOk.size()) == kOk;
    }
    return served;
}

// Waits (up to kHang each, all at once) for the server to close every client;
// how many it closed.
long closedByServer(const std::vector<std::unique_ptr<Client>>& clients) {
    std::vector<char> closed(clients.size(), 0);
    std::vector<std::thread> watchers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        watchers.emplace_back([&, i] {
            closed[i] = clients[i]->peerClosed(std::chrono::duration_cast<std::chrono::milliseconds>(kHang));
        });
    }
    for (auto& t : watchers) {
        t.join();
    }
    return std::count(closed.begin(), closed.end(), 1);
}

TEST(Reliability, SlowAndIdlePeersAreSweptWhileFastOnesAreServed) {
    // Deadlines no run of the test reaches on the real clock: nothing is swept
    // until the test moves the workers' clock past them, however slow the
    // machine. A hang ends at kHang.
    constexpr std::uint32_t kTimeout = 3600;  // seconds, both deadlines
    config::Config cfg;
    cfg.workers.count = 1;
    cfg.thread_pool.count = 2;
    cfg.timeout.request = kTimeout;
    cfg.timeout.keepalive = kTimeout;
    LiveServer srv(cfg, &routes);
    const int threads = threadCount();
    const int fds = fdCount();
    const Counters before = Counters::now();
    constexpr int kSlow = 4;
    constexpr int kIdle = 4;
    constexpr int kFast = 30;

    auto idle = keptAliveClients(srv.port(), kIdle);
    // Never reads: a 4 MiB answer fills its socket and holds one pool thread
    // in a blocking send; the other pool thread serves everyone else. It asks
    // for a close, so it never joins the kept-alive ones.
    Client stuck(srv.port());
    ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n"));
    SlowPeers slow(srv.port(), kSlow);
    // Every slow connection accepted, so its deadline comes from the clock
    // before the test moves it.
    ASSERT_TRUE(eventually([&] { return slow.allStarted(); }, kHang));
    ASSERT_TRUE(eventually([&] { return (Counters::now() - before).connections >= kIdle + 1 + kSlow; }, kHang));

    // The fast clients are served while the slow, idle and stuck ones are held.
    EXPECT_EQ(serveFastClients(srv.port(), kFast), kFast);
    EXPECT_EQ((Counters::now() - before).timeout_request, 0u);
    EXPECT_EQ((Counters::now() - before).timeout_keepalive, 0u);

    // Past both deadlines: the next sweep closes the slow and the idle ones.
    worker::NonBlocking::advanceClock(kTimeout + 2);
    EXPECT_EQ(closedByServer(idle), kIdle);
    EXPECT_EQ(slow.closedCount(), kSlow);
    stuck.close();
    idle.clear();

    const Counters d = Counters::now() - before;
    EXPECT_EQ(d.timeout_request, static_cast<std::uint64_t>(kSlow));
    EXPECT_EQ(d.timeout_keepalive, static_cast<std::uint64_t>(kIdle));
    expectRecovered(srv.port(), threads, fds);
}

// --- connection limit ---

TEST(Reliability, MaxConnIsHeldAndAcceptingResumesWhenAConnectionGoes) {
    config::Config cfg;
    cfg.workers.count = 1;
    cfg.workers.max_conn = 4;
    cfg.thread_pool.count = 2;
    LiveServer srv(cfg, &routes);
    const int threads = threadCount();
    const int fds = fdCount();
    auto held = keptAliveClients(srv.port(), 4);
    // The kernel completes the handshake, but the worker does not accept.
    Client waiting(srv.port());
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n\r\n"));
    pollfd p{waiting.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered beyond max_conn";
    // The held connections are still served.
    for (auto& c : held) {
        EXPECT_EQ(c->exchange("GET / HTTP/1.1\r\n\r\n", kOk.size()), kOk);
    }
    held.erase(held.begin());  // one goes: the waiting one is accepted
    EXPECT_EQ(waiting.recvExactly(kOk.size()), kOk);
    waiting.close();
    held.clear();
    expectRecovered(srv.port(), threads, fds);
}

// --- descriptor exhaustion, in a child process of its own ---

// The child: a server whose process has `free` descriptors left, reported
// with its port on stdout; it runs until a line arrives on stdin.
TEST(Reliability, DISABLED_ChildServerWithFewDescriptors) {
    testing::ExpectLog expect("Failed to accept connection: error.ProcessFdQuotaExceeded");
    config::Config cfg;
    cfg.workers.count = 1;
    cfg.thread_pool.count = 1;
    LiveServer srv(cfg, &routes);
    // UndefinedBehaviorSanitizer checks a polymorphic access by probing the
    // object's memory through a pipe unless the type is in its cache, which
    // it cannot do with every descriptor taken: warm the cache first with the
    // same paths (a request, an error log line) while descriptors are free.
    testing::ExpectLog warm("warm-up: error.ProcessFdQuotaExceeded");
    log::err<log::Scope::tarvik>("warm-up: {}", Error::ProcessFdQuotaExceeded);
    const int fds = fdCount();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(testing::answersRoot(srv.port()));
    }
    // The server closes its side once it sees the close.
    ASSERT_TRUE(eventually([&] { return fdCount() == fds; }));
    int max_fd = 0;
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        max_fd = std::max(max_fd, std::stoi(entry.path().filename().string()));
        ++open;
    }
    --open;  // the iterator's own
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(max_fd + 1 + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int free = static_cast<int>(low.rlim_cur) - open;
    std::printf("TARVIK_CHILD %u %d\n", srv.port(), free);
    std::fflush(stdout);
    char line[16];
    (void)!::read(STDIN_FILENO, line, sizeof(line));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(srv.stop());
}

// This test program run again as a child process with one test of its own
// (`filter`), its stdin, stdout and stderr on pipes. Its stderr is drained all
// along (a server out of descriptors writes a line per failed accept).
class ChildProcess {
public:
    explicit ChildProcess(const std::string& filter) {
        int in_pipe[2], out_pipe[2], err_pipe[2];
        EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_IGN);  // the child may be gone when we tell it to stop
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter_arg = "--gtest_filter=" + filter;
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter_arg.data(), disabled.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        to_child_.reset(in_pipe[1]);
        from_child_.reset(out_pipe[0]);
        child_err_.reset(err_pipe[0]);
        err_reader_ = std::thread([this] { drainStderr(); });
    }
    ~ChildProcess() { (void)stop(); }

    // Reads stdout until a whole line starting with `tag` has come (bounded):
    // that line, or "" when the child ended or the wait ran out.
    std::string waitForLine(std::string_view tag) {
        pollfd p{from_child_.get(), POLLIN, 0};
        const auto end = Clock::now() + 60s;
        while (Clock::now() < end && ::poll(&p, 1, 1000) >= 0) {
            char buf[512];
            const ssize_t n = ::read(from_child_.get(), buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            out_text_.append(buf, static_cast<std::size_t>(n));
            if (auto at = out_text_.find(tag); at != std::string::npos) {
                if (auto eol = out_text_.find('\n', at); eol != std::string::npos) {
                    return out_text_.substr(at, eol - at);
                }
            }
        }
        return {};
    }

    [[nodiscard]] bool stderrHas(std::string_view text) {
        std::scoped_lock lock(err_mut_);
        return err_text_.find(text) != std::string::npos;
    }

    // Sends a line on stdin, waits (bounded) for the child to exit (killing it
    // if it does not) and for its stderr to end. Whether it exited with 0.
    bool stop() {
        if (pid_ > 0) {
            (void)!::write(to_child_.get(), "stop\n", 5);
            int status = -1;
            const auto end = Clock::now() + 30s;
            while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < end) {
                std::this_thread::sleep_for(20ms);
            }
            if (!WIFEXITED(status)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = 0;
            exited_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (err_reader_.joinable()) {
            err_reader_.join();
        }
        return exited_ok_;
    }

    // What it wrote, for failure messages.
    [[nodiscard]] std::string output() {
        std::scoped_lock lock(err_mut_);
        return out_text_ + err_text_.substr(0, 2000);
    }

private:
    void drainStderr() {
        char buf[4096];
        for (ssize_t n; (n = ::read(child_err_.get(), buf, sizeof(buf))) > 0;) {
            std::scoped_lock lock(err_mut_);
            err_text_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = 0;
    bool exited_ok_ = false;
    UniqueFd to_child_, from_child_, child_err_;
    std::string out_text_;
    std::mutex err_mut_;
    std::string err_text_;  // guarded by err_mut_
    std::thread err_reader_;
};

TEST(Reliability, DescriptorExhaustionLogsAndRecovers) {
    const std::string_view failed_accept =
        "[tarvik] (err): Failed to accept connection: error.ProcessFdQuotaExceeded\n";
    ChildProcess child("Reliability.DISABLED_ChildServerWithFewDescriptors");
    unsigned port = 0;
    int free = 0;
    std::sscanf(child.waitForLine("TARVIK_CHILD ").c_str(), "TARVIK_CHILD %u %d", &port, &free);
    ASSERT_NE(port, 0u) << child.output();
    ASSERT_GT(free, 0);
    {
        // Every free descriptor taken by a kept-alive connection.
        auto held = keptAliveClients(static_cast<std::uint16_t>(port), free);
        // Two more wait in the backlog while every accept fails.
        std::vector<std::unique_ptr<Client>> waiting;
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(std::make_unique<Client>(static_cast<std::uint16_t>(port)));
            ASSERT_TRUE(waiting.back()->send("GET / HTTP/1.1\r\n\r\n"));
        }
        // The worker has met the exhausted table (how often it retries is the
        // worker loop test's business).
        EXPECT_TRUE(eventually([&] { return child.stderrHas(failed_accept); }));
        for (auto& w : waiting) {
            pollfd p{w->fd(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered without a descriptor";
        }
        held.clear();  // descriptors free again: the waiting ones are accepted
        for (auto& w : waiting) {
            EXPECT_EQ(w->recvExactly(kOk.size()), kOk);
        }
    }
    EXPECT_TRUE(child.stop()) << child.output();
    EXPECT_TRUE(child.stderrHas(failed_accept)) << child.output();
}

// --- concurrency and stop mid-traffic ---

TEST(Reliability, StopMidTrafficOnFourWorkersJoinsEveryThread) {
    const int threads_before = baselineThreads();
    const int fds_before = fdCount();
    config::Config cfg;
    cfg.workers.count = 4;
    cfg.thread_pool.count = 4;
    auto srv = std::make_unique<LiveServer>(cfg, &routes);
    constexpr int kClients = 16;
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            const std::uint16_t port = srv->port();
            for (int round = 0; !stopping; ++round) {
                Client c(port, 30000ms);
                const bool keepalive = (t + round) % 2 == 0;
                const int count = keepalive ? 5 : 1;
                for (int k = 0; k < count && !stopping; ++k) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(k);
                    const std::string want = echoResponse(id);
                    const std::string req = "GET /echo/" + id +
                                            (keepalive ? " HTTP/1.1\r\n\r\n" : " HTTP/1.1\r\nConnection: close\r\n\r\n");
                    std::string got = c.exchange(req, want.size());
                    if (got == want) {
                        ++served;
                    } else if (!stopping) {
                        ++wrong;
                    }
                }
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return served.load() >= 400; }));
    // Stop while the clients are still sending.
    const int at_stop = served.load();
    stopping = true;  // from here a client may see a close or a reset
    EXPECT_TRUE(srv->stop());
    for (auto& c : clients) {
        c.join();
    }
    srv.reset();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(at_stop, 0);
    EXPECT_EQ(threadCount(), threads_before);
    EXPECT_EQ(fdCount(), fds_before);
}

}  // namespace
}  // namespace tarvik
