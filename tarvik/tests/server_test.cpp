// The server record's lifecycle: init, router, listen, stop, deinit, with
// real sockets on 127.0.0.1 and the real HTTP workers.
#include <tarvik/tarvik.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <tarvik/fd.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/testing/log.hpp>
#include <tarvik/testing/memory.hpp>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

config::Config loopback(std::uint16_t port = 0) {
    config::Config cfg;
    cfg.address = {config::Config::IpAddress{"127.0.0.1", port}};
    cfg.thread_pool.count = 2;
    cfg.workers.min_conn = 2;
    return cfg;
}

// The port the kernel gave a listening socket.
std::uint16_t boundPort(int fd) {
    sockaddr_in in{};
    socklen_t len = sizeof(in);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    return ntohs(in.sin_port);
}

int intOption(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

// Runs listen on a thread of its own and waits until the listening socket exists.
class Running {
public:
    explicit Running(Server& server) : server_(server) {
        thread_ = std::thread([this] { result_ = server_.listen(); });
        // The bound only ends a hang.
        for (auto give_up = std::chrono::steady_clock::now() + 60s; !listening() && std::chrono::steady_clock::now() < give_up;) {
            std::this_thread::sleep_for(2ms);
        }
    }
    ~Running() { stopAndJoin(); }

    bool listening() {
        std::scoped_lock lock(server_._mut);
        return server_._listener.has_value();
    }
    Result<void> stopAndJoin() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
        return result_;
    }

private:
    Server& server_;
    std::thread thread_;
    Result<void> result_;
};

// init draws the arena's first block, the WebSocket layer's shared state and
// the worker array from the application's allocator: whichever allocation
// fails, init reports OutOfMemory and gives every block back.
TEST(Server, InitFailsCleanlyAtEveryAllocation) {
    std::size_t allowed = 0;
    for (; allowed < 1000; ++allowed) {
        testing::LimitedResource limited(allowed);
        Server server;
        auto result = server.init(&limited, loopback());
        if (result) {
            server.deinit();
            EXPECT_EQ(limited.live, 0u);
            break;
        }
        EXPECT_EQ(result.error(), Error::OutOfMemory) << "allocation " << allowed;
        EXPECT_EQ(limited.live, 0u) << "allocation " << allowed;
    }
    // The arena block, the shared state's pools and the worker array at least.
    EXPECT_GE(allowed, 2u);
    EXPECT_LT(allowed, 1000u);
}

TEST(Server, StopBeforeListenLogsOnceAndClosesNothing) {
    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), loopback()));
    {
        testing::ExpectLog expect("[tarvik] (err): Cannot stop server, .listen() was never called\n");
        server.stop();
        EXPECT_EQ(expect.count(), 1u);
    }
    server.deinit();
}

TEST(Server, ZeroWorkersBindsAndReturnsAtOnce) {
    auto cfg = loopback();
    cfg.workers.count = 0;
    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), cfg));
    EXPECT_TRUE(server.listen());
    ASSERT_TRUE(server._listener.has_value());
    EXPECT_EQ(intOption(*server._listener, SOL_SOCKET, SO_ACCEPTCONN), 1);
    server.stop();  // nothing logged with zero workers; closes the socket once
    server.deinit();
}

TEST(Server, PortInUseFailsWithMutexFreeAndNoWorker) {
    auto blocker = UniqueFd::socket(AF_INET, SOCK_STREAM, 0).value();
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    ASSERT_EQ(::listen(blocker.get(), 1), 0);

    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), loopback(boundPort(blocker.get()))));
    auto res = server.listen();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), Error::AddressInUse);
    EXPECT_FALSE(server._listener.has_value());
    EXPECT_TRUE(server._mut.try_lock());  // listen left the mutex free
    server._mut.unlock();
    testing::ExpectLog expect("Cannot stop server");
    server.stop();
    server.deinit();
}

TEST(Server, SocketOptionsByAddressAndWorkerCount) {
    struct Row {
        const char* name;
        std::uint16_t workers;
        int reuseport;
    };
    for (auto row : {Row{"one worker", 1, 0}, Row{"two workers", 2, 1}}) {
        SCOPED_TRACE(row.name);
        auto cfg = loopback();
        cfg.workers.count = row.workers;
        Server server;
        ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), cfg));
        {
            Running running(server);
            ASSERT_TRUE(running.listening());
            int fd = *server._listener;
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), row.reuseport);
            EXPECT_TRUE(running.stopAndJoin());
        }
        server.deinit();
    }
}

TEST(Server, UnixSocketReplacesStaleFile) {
    char tmpl[] = "/tmp/tarvik-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/sock";
    { UniqueFd f(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }
    config::Config cfg = loopback();
    cfg.address = {config::Config::AddressConfig::Unix{path}};
    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), cfg));
    {
        Running running(server);
        ASSERT_TRUE(running.listening());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(intOption(*server._listener, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(intOption(*server._listener, SOL_SOCKET, SO_PROTOCOL), 0);
    }
    server.deinit();
    ::unlink(path.c_str());
    ::rmdir(tmpl);
}

TEST(Server, StopAfterListenReturnedTouchesNothing) {
    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), loopback()));
    {
        Running running(server);
        ASSERT_TRUE(running.listening());
        EXPECT_TRUE(running.stopAndJoin());
    }
    // The descriptor number is free again; a new socket may take it. A second
    // stop must neither touch the released workers nor close that socket.
    UniqueFd reused = UniqueFd::socket(AF_INET, SOCK_STREAM, 0).value();
    server.stop();
    EXPECT_EQ(::fcntl(reused.get(), F_GETFD), 0) << "stop closed a descriptor it no longer owns";
    server.deinit();
}

TEST(Server, SecondListenClosesItsOwnSocketAtStop) {
    Server server;
    ASSERT_TRUE(server.init(std::pmr::new_delete_resource(), loopback()));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::uint16_t port = 0;
        {
            // Running waits for a listening socket to appear: forget the
            // first one's number (the descriptor itself is closed by now).
            {
                std::scoped_lock lock(server._mut);
                server._listener.reset();
            }
            Running running(server);
            ASSERT_TRUE(running.listening());
            {
                std::scoped_lock lock(server._mut);
                port = boundPort(*server._listener);
            }
            EXPECT_TRUE(running.stopAndJoin());
        }
        // Nothing listens there any more: the socket was closed, not leaked.
        auto probe = UniqueFd::socket(AF_INET, SOCK_STREAM, 0).value();
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(port);
        EXPECT_NE(::connect(probe.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    server.deinit();
}

}  // namespace
}  // namespace tarvik
