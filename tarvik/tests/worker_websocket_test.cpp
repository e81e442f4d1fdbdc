// The HTTP worker's hand-over of a WebSocket connection: a readable event's
// job runs the WebSocket dispatch, then closes with 4997 or 4998 "kqv", or
// re-arms the one-shot read interest, decided under the connection's write
// lock against the loop's shutdown walk.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tarvik/fd.hpp>
#include <tarvik/testing/eventually.hpp>
#include <tarvik/testing/socket_pair.hpp>
#include <tarvik/tarvik.hpp>
#include <tarvik/worker/non_blocking.hpp>
#include <websocket/server/server.hpp>

// The frame builders of the WebSocket layer's tests.
#include "../../websocket/tests/support/frames.hpp"

// The re-arm is one epoll_ctl(EPOLL_CTL_MOD) on the job's thread. To act
// exactly while it runs, this program defines epoll_ctl itself: the library is
// linked in statically, so its calls land here too. An armed hook runs on the
// calling thread before the real call, the next definition (libc's, or a
// sanitizer runtime's wrapper of it).
namespace {
std::atomic<int> g_hooked_fd{-1};  // EPOLL_CTL_MOD on it runs g_on_rearm
std::function<void()> g_on_rearm;  // set before g_hooked_fd
}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    using Real = int (*)(int, int, int, epoll_event*) noexcept;
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    if (op == EPOLL_CTL_MOD && fd >= 0 && fd == g_hooked_fd.load(std::memory_order_acquire)) {
        g_on_rearm();
    }
    return real(epfd, op, fd, event);
}

namespace tarvik::websocket {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::frame;
using testing::operator+;
using tarvik::testing::eventually;

const Bytes kKqv4997 = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x85},
                        std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};
const Bytes kKqv4998 = {std::byte{0x88}, std::byte{0x05}, std::byte{0x13}, std::byte{0x86},
                        std::byte{'k'},  std::byte{'q'},  std::byte{'v'}};

// Runs `on_rearm` at every re-arm of `fd` while in scope.
class RearmHook {
public:
    RearmHook(int fd, std::function<void()> on_rearm) {
        g_on_rearm = std::move(on_rearm);
        g_hooked_fd.store(fd, std::memory_order_release);
    }
    RearmHook(const RearmHook&) = delete;
    RearmHook& operator=(const RearmHook&) = delete;
    ~RearmHook() {
        g_hooked_fd.store(-1, std::memory_order_release);
        g_on_rearm = nullptr;
    }
};

// Whether thread `tid` of this process sleeps in futex(2) on `mutex`: where a
// thread waits for a std::mutex another one holds (glibc waits on its first
// word). From /proc, which shows the system call a blocked thread is in.
bool waitsFor(pid_t tid, const std::mutex& mutex) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string word;
    if (!(in >> nr >> word) || nr != SYS_futex) {
        return false;  // running ("running" reads as no number), or in another call
    }
    return std::stoull(word, nullptr, 16) == reinterpret_cast<std::uintptr_t>(&mutex);
}

class HttpWorkerJob : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.thread_pool.count = 1;
        cfg_.thread_pool.buffer_size = 4096;
        ASSERT_TRUE(server_.init(std::pmr::new_delete_resource(), cfg_));
        ASSERT_TRUE(worker_.init(std::pmr::new_delete_resource(), server_.requestHandler(), server_._websocket_state, cfg_));
        tarvik::testing::SocketPair sockets(SOCK_NONBLOCK);
        peer_ = std::move(sockets.peer);
        ASSERT_EQ(::fcntl(peer_.get(), F_SETFL, 0), 0);
        config::SocketAddress addr;
        addr.storage.ss_family = AF_UNIX;
        addr.len = sizeof(sa_family_t);
        // The record owns our end from here: its close ends the socket.
        hc_ = *worker_.websocket->worker.conn_manager.add(sockets.ours.release(), addr);
        entry_.emplace(*hc_, 1);
    }

    void TearDown() override {
        worker_.deinit();
        server_.deinit();
    }

    // The loop's claim, then the job.
    void job() {
        ASSERT_TRUE(entry_->acquireProcessing());
        worker_.processWebsocketData(*entry_, thread_buf_, *hc_);
        EXPECT_FALSE(entry_->processing.load());
    }

    void send(const Bytes& b) { ASSERT_EQ(::write(peer_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    Bytes received(bool until_eof) { return tarvik::testing::receivedBytes(peer_.get(), until_eof); }

    std::size_t listed() const { return worker_.websocket->worker.conn_manager.active.len; }

    config::Config cfg_;
    Server server_;
    worker::NonBlocking worker_;
    UniqueFd peer_;
    server::HandlerConn* hc_ = nullptr;
    std::optional<worker::Conn> entry_;
    std::vector<std::byte> thread_buf_ = std::vector<std::byte>(4096);
};

TEST_F(HttpWorkerJob, KeptConnectionIsRearmed) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0x89, bytes("hi")));
    job();
    EXPECT_EQ(received(false), (Bytes{std::byte{0x8A}, std::byte{0x02}} + bytes("hi")));
    EXPECT_FALSE(hc_->conn.isClosed());
    EXPECT_EQ(listed(), 1u);
    (void)hc_->conn.close();
    worker_.websocket->cleanupConn(*hc_);
}

TEST_F(HttpWorkerJob, OneShotInterestFiresOncePerJob) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0x8A, {}));
    auto first = worker_.loop.wait(5);
    const std::optional<worker::Event> event = first.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->conn, &*entry_);
    EXPECT_FALSE(first.next());
    // Disarmed until the job re-arms it: more data raises nothing.
    send(frame(0x8A, {}));
    auto none = worker_.loop.wait(0);
    EXPECT_FALSE(none.next());
    job();
    // Re-armed with the entry's token: the next readable event carries it.
    send(frame(0x8A, {}));
    auto again = worker_.loop.wait(5);
    const std::optional<worker::Event> next = again.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->conn, &*entry_);
    (void)hc_->conn.close();
    worker_.websocket->cleanupConn(*hc_);
}

TEST_F(HttpWorkerJob, RejectedFrameGetsTheProtocolErrorThen4997) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0xA1, bytes("x")));
    job();
    EXPECT_EQ(received(true), Bytes(std::begin(server::CLOSE_PROTOCOL_ERROR), std::end(server::CLOSE_PROTOCOL_ERROR)) +
                                  kKqv4997);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(HttpWorkerJob, CloseAnsweredByTheDispatchSendsNothingMore) {
    send(frame(0x88, {}));
    job();
    EXPECT_EQ(received(true), Bytes(std::begin(server::CLOSE_NORMAL), std::end(server::CLOSE_NORMAL)));
    EXPECT_EQ(listed(), 0u);
}

TEST_F(HttpWorkerJob, FailedRearmCloses4998) {
    // Never registered: re-arming fails.
    send(frame(0x8A, {}));
    job();
    EXPECT_EQ(received(true), kKqv4998);
    EXPECT_EQ(listed(), 0u);
}

TEST_F(HttpWorkerJob, ShutdownDuringTheRearmClosesTheSocketAfterIt) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    send(frame(0x8A, {}));
    const int fd = entry_->getSocket();
    std::thread walk;
    std::atomic<pid_t> walk_tid{0};
    std::atomic<bool> walked{false};
    bool settled = false;
    bool closed_during_rearm = true;
    bool open_at_rearm = false;
    {
        // At the re-arm, the loop's shutdown walk starts; the re-arm goes on
        // once the walk has either closed the socket or waits for the write
        // lock, which it cannot get before the re-arm is over.
        RearmHook hook(fd, [&] {
            walk = std::thread([&] {
                walk_tid = ::gettid();
                worker_.websocket->shutdown();
                walked = true;
            });
            settled = eventually([&] { return walked || (walk_tid != 0 && waitsFor(walk_tid, hc_->conn.lock)); });
            closed_during_rearm = walked;
            open_at_rearm = ::fcntl(fd, F_GETFD) != -1;
        });
        job();
    }
    ASSERT_TRUE(walk.joinable());
    walk.join();
    EXPECT_TRUE(settled) << "the walk neither closed the socket nor waited for the write lock";
    EXPECT_FALSE(closed_during_rearm) << "the socket was closed while the re-arm used it";
    EXPECT_TRUE(open_at_rearm);
    EXPECT_TRUE(hc_->conn.isClosed());
    EXPECT_EQ(listed(), 1u);
    if (listed() == 1) {  // a failed re-arm has cleaned up already
        worker_.websocket->cleanupConn(*hc_);
    }
}

TEST_F(HttpWorkerJob, ShutdownAfterTheDispatchLeavesTheSocketAlone) {
    ASSERT_TRUE(worker_.loop.monitorReadOneShot(*entry_));
    // A pong: its dispatch writes nothing, so never takes the write lock.
    send(frame(0x8A, {}));
    std::atomic<int> rearms{0};
    RearmHook hook(entry_->getSocket(), [&] { ++rearms; });
    // Held here, the write lock stops the job after its dispatch, before it
    // re-arms. The loop's shutdown walk starts in that gap: it marks the
    // connection closed, then waits for the lock to close the socket. Whichever
    // of the two gets the lock next, the job must not re-arm.
    std::unique_lock write_lock(hc_->conn.lock);
    std::atomic<pid_t> job_tid{0};
    std::atomic<bool> job_done{false};
    std::thread pool_thread([&] {
        job_tid = ::gettid();
        job();
        job_done = true;
    });
    EXPECT_TRUE(eventually([&] { return job_done || (job_tid != 0 && waitsFor(job_tid, hc_->conn.lock)); }));
    std::atomic<pid_t> walk_tid{0};
    std::thread walk([&] {
        walk_tid = ::gettid();
        worker_.websocket->shutdown();
    });
    EXPECT_TRUE(eventually([&] { return walk_tid != 0 && waitsFor(walk_tid, hc_->conn.lock); }));
    write_lock.unlock();
    pool_thread.join();
    walk.join();
    EXPECT_EQ(rearms.load(), 0) << "a connection marked closed was re-armed";
    EXPECT_EQ(listed(), 0u);
    if (listed() == 1) {  // re-armed: the job left the record listed
        worker_.websocket->cleanupConn(*hc_);
    }
}

}  // namespace
}  // namespace tarvik::websocket
