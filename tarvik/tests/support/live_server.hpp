#pragma once

// A real server on 127.0.0.1 (port chosen by the kernel) running listen on a
// thread of its own, and blocking test clients with a time-out on every
// socket operation.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/describe.hpp>

#include <tarvik/fd.hpp>
#include <tarvik/io.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

namespace tarvik::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kOk =
    "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}";
inline constexpr std::string_view kNotFound = "HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\nNot Found";
inline constexpr std::string_view k400 =
    "HTTP/1.1 400 \r\nConnection: Close\r\nContent-Length: 15\r\n\r\nInvalid Request";
inline constexpr std::string_view k413 =
    "HTTP/1.1 413 \r\nConnection: Close\r\nContent-Length: 23\r\n\r\nRequest body is too big";
inline constexpr std::string_view k431 =
    "HTTP/1.1 431 \r\nConnection: Close\r\nContent-Length: 25\r\n\r\nRequest header is too big";
inline constexpr std::string_view k500 =
    "HTTP/1.1 500 \r\nConnection: Close\r\nContent-Length: 21\r\n\r\nInternal Server Error";

inline constexpr std::string_view kGetRoot = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A response with a plain body and no Content-Type line.
inline std::string plainResponse(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + " \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// A configuration small enough for a test server: two pool threads per
// worker, two connection records made up front.
inline config::Config smallConfig() {
    config::Config cfg;
    cfg.thread_pool.count = 2;
    cfg.workers.min_conn = 2;
    return cfg;
}

// Threads of this process, from /proc/self/task.
inline int threadCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return n;
}

// Open descriptors of this process, from /proc/self/fd (the directory's own
// descriptor not counted).
inline int fdCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return n - 1;
}

struct OkStatus {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(OkStatus, (), (status))

// GET / of the application: 200 {"status":"OK"}.
inline Result<void> okHandler(request::Request&, response::Response& res) noexcept {
    res.status = 200;
    return res.json(OkStatus{"OK"});
}

class LiveServer {
public:
    using Setup = std::function<void(Server&)>;

    // Builds the server with `cfg` (the address is replaced by 127.0.0.1:0),
    // lets `setup` register routes (default: GET / answering {"status":"OK"}),
    // and starts listening.
    explicit LiveServer(config::Config cfg, const Setup& setup = {}) {
        cfg.address = {config::Config::IpAddress{"127.0.0.1", 0}};
        if (!server_.init(std::pmr::new_delete_resource(), cfg)) {
            ADD_FAILURE() << "server init failed";
            return;
        }
        initialized_ = true;
        if (setup) {
            setup(server_);
        } else {
            server_.router().value()->get("/", &okHandler);
        }
        thread_ = std::thread([this] { result_ = server_.listen(); });
        // The bound only ends a hang.
        for (auto give_up = std::chrono::steady_clock::now() + 60s; port_ == 0 && std::chrono::steady_clock::now() < give_up;) {
            {
                std::scoped_lock lock(server_._mut);
                if (server_._listener && !server_._workers.empty()) {
                    sockaddr_in in{};
                    socklen_t len = sizeof(in);
                    ::getsockname(*server_._listener, reinterpret_cast<sockaddr*>(&in), &len);
                    port_ = ntohs(in.sin_port);
                }
            }
            if (port_ == 0) {
                std::this_thread::sleep_for(2ms);
            }
        }
        EXPECT_NE(port_, 0) << "server did not start listening";
        // listen holds the mutex until every worker loop reported ready.
        std::scoped_lock wait_ready(server_._mut);
    }
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;
    ~LiveServer() {
        stop();
        if (initialized_) {
            server_.deinit();
        }
    }

    // Stops the server and joins the thread running listen; its result.
    Result<void> stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
        return result_;
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    Server& server() noexcept { return server_; }

private:
    Server server_;
    std::thread thread_;
    Result<void> result_;
    std::uint16_t port_ = 0;
    bool initialized_ = false;
};

// A blocking client socket with a receive and send time-out.
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = 30000ms) {
        fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) {
            return;
        }
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
            fd_ = UniqueFd();
        }
    }

    [[nodiscard]] bool connected() const noexcept { return fd_.valid(); }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

    bool send(std::string_view bytes) { return io::sendAll(fd_.get(), bytes).has_value(); }

    // Up to `n` bytes: fewer when the peer closed or the time-out passed.
    std::string recvExactly(std::size_t n) {
        std::string out;
        char buf[4096];
        io::SocketReader reader(fd_.get());
        while (out.size() < n) {
            const std::span<char> into[] = {std::span(buf).first(std::min(sizeof(buf), n - out.size()))};
            const auto got = reader.readVec(into);
            if (!got || *got == 0) {  // closed, failed, or 0 bytes: the time-out passed
                break;
            }
            out.append(buf, *got);
        }
        return out;
    }

    // Everything until the peer closes; `closed` tells whether it did
    // (false: time-out or error first).
    std::string recvUntilClose(bool* closed = nullptr) {
        std::string out;
        char buf[4096];
        io::SocketReader reader(fd_.get());
        for (;;) {
            const std::span<char> into[] = {buf};
            const auto got = reader.readVec(into);
            if (got && *got > 0) {
                out.append(buf, *got);
                continue;
            }
            if (closed) {
                *closed = !got && (got.error() == Error::EndOfStream ||
                                   reader.socketError() == Error::ConnectionResetByPeer);
            }
            return out;
        }
    }

    // One request, one response of `expected.size()` bytes.
    std::string exchange(std::string_view request, std::size_t expected) {
        if (!send(request)) {
            return {};
        }
        return recvExactly(expected);
    }

    // Whether the peer has closed: poll for up to `wait`, then a peek.
    bool peerClosed(std::chrono::milliseconds wait) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char c;
        ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Closes with RST instead of FIN.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        fd_ = UniqueFd();
    }

    void close() { fd_ = UniqueFd(); }

private:
    UniqueFd fd_;
};

// GET / on a new connection answers exactly kOk.
inline ::testing::AssertionResult answersRoot(std::uint16_t port) {
    Client c(port);
    if (!c.connected()) {
        return ::testing::AssertionFailure() << "cannot connect";
    }
    std::string got = c.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", kOk.size());
    if (got != kOk) {
        return ::testing::AssertionFailure() << "GET / answered: " << ::testing::PrintToString(got);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tarvik::testing
