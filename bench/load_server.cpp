// The bench-only server that bench/load and bench/soak.py run: the
// application's one route on 127.0.0.1, with the port, `workers.count` and
// (optionally) `workers.max_conn` taken from the command line. SIGINT and
// SIGTERM stop it in order (exit status 0).
//   load_server <port> <workers> [max_conn]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory_resource>
#include <thread>

#include <fmt/format.h>

#include <tarvik/config.hpp>
#include <tarvik/process.hpp>
#include <tarvik/tarvik.hpp>

#include "main.hpp"

namespace {

template <typename T>
bool parseNumber(const char* text, T& out) noexcept {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc{} && ptr == end && out > 0;
}

tarvik::Result<void> run(std::uint16_t port, std::uint16_t workers, std::uint16_t max_conn,
                         const sigset_t& stop_signals) noexcept {
    tarvik::config::Config config;
    config.address.value = tarvik::config::Config::IpAddress{"127.0.0.1", port};
    config.workers.count = workers;
    if (max_conn != 0) {
        config.workers.max_conn = max_conn;
    }

    tarvik::Server server;
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    });
    auto result = backend::serve(server, config);
    if (!result) {
        ::kill(::getpid(), SIGTERM);  // release the waiter
    }
    waiter.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::uint16_t workers = 0;
    std::uint16_t max_conn = 0;
    if ((argc != 3 && argc != 4) || !parseNumber(argv[1], port) || !parseNumber(argv[2], workers) ||
        (argc == 4 && !parseNumber(argv[3], max_conn))) {
        fmt::print(stderr, "usage: load_server <port> <workers> [max_conn]\n");
        return 2;
    }
    tarvik::process::init();
    // Blocked before any thread starts, so only the waiter receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (auto res = run(port, workers, max_conn, stop_signals); !res) {
        fmt::print(stderr, "error: {}\n", res.error());
        return 1;
    }
    return 0;
}
