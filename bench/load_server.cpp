// A bench-only server for bench/load: the application's one route on
// 127.0.0.1, with the port, `workers.count` and (optionally) `workers.max_conn`
// taken from the command line:
//   load_server <port> <workers> [max_conn]
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <string_view>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include <tarvik/config.hpp>
#include <tarvik/process.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

namespace {

struct Status {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (status))

tarvik::Result<void> index(tarvik::request::Request& req, tarvik::response::Response& res) noexcept {
    (void)req;
    res.status = 200;
    return res.json(Status{"OK"});
}

template <typename T>
bool parseNumber(const char* text, T& out) noexcept {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc{} && ptr == end && out > 0;
}

tarvik::Result<void> run(std::uint16_t port, std::uint16_t workers, std::uint16_t max_conn) noexcept {
    tarvik::config::Config config;
    config.address.value = tarvik::config::Config::IpAddress{"127.0.0.1", port};
    config.workers.count = workers;
    if (max_conn != 0) {
        config.workers.max_conn = max_conn;
    }

    tarvik::Server server;
    TRY(server.init(std::pmr::new_delete_resource(), config));
    struct Teardown {
        tarvik::Server& server;
        ~Teardown() {
            server.stop();
            server.deinit();
        }
    } teardown{server};

    tarvik::router::Router* router = TRY(server.router());
    router->get("/", &index);
    TRY(server.listen());
    return {};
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
    if (auto res = run(port, workers, max_conn); !res) {
        fmt::print(stderr, "error: {}\n", res.error());
        return 1;
    }
    return 0;
}
