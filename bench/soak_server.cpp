// The application's GET / on a server with a configurable number of HTTP
// workers, for the soak run (bench/soak.py): the application itself has one
// worker of 8192 connections, too few to hold 10,000 idle peers and still
// serve load. Usage: soak_server PORT [WORKERS]. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string_view>
#include <thread>

#include <boost/describe/class.hpp>

#include <tarvik/config.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

namespace {

struct Status {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (status))

tarvik::Result<void> index(tarvik::request::Request&, tarvik::response::Response& res) noexcept {
    res.status = 200;
    return res.json(Status{"OK"});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the mask

    tarvik::config::Config config;
    config.address = tarvik::config::Config::AddressConfig::all(static_cast<std::uint16_t>(std::atoi(argv[1])));
    config.workers.count = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 4);

    tarvik::Server server;
    if (!server.init(std::pmr::new_delete_resource(), config)) {
        return 1;
    }
    server.router().value()->get("/", &index);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    });
    auto result = server.listen();
    if (!result) {
        // listen failed before any stop: release the waiter.
        kill(getpid(), SIGTERM);
    }
    waiter.join();
    server.deinit();
    return result ? 0 : 1;
}
