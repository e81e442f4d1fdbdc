// Builds a server with one GET route against an installed tarvik, then
// releases it again without listening.
#include <boost/describe/class.hpp>

#include <cstdio>
#include <memory_resource>
#include <string_view>

#include <tarvik/config.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

namespace {

struct Greeting {
    std::string_view text;
};
BOOST_DESCRIBE_STRUCT(Greeting, (), (text))

tarvik::Result<void> hello(tarvik::request::Request& req, tarvik::response::Response& res) noexcept {
    (void)req;
    return res.json(Greeting{"hello"});
}

// Returns the first error of init or router. On either path, the caller is left to release the
// server.
tarvik::Result<void> build(tarvik::Server& server) noexcept {
    tarvik::config::Config config;
    config.address = tarvik::config::Config::AddressConfig::all(8080);
    TRY(server.init(std::pmr::new_delete_resource(), config));
    tarvik::router::Router* router = TRY(server.router());
    router->get("/hello", &hello);
    return {};
}

}  // namespace

int main() {
    tarvik::Server server;
    const auto built = build(server);
    // Called before the result is checked, so the server is released on both paths; listen is
    // never called.
    server.deinit();
    if (!built) {
        // errorName yields a string_view, which need not end in a null character, so it is printed
        // with %.*s and an explicit length.
        std::fprintf(stderr, "consumer: %.*s\n", static_cast<int>(tarvik::errorName(built.error()).size()),
                     tarvik::errorName(built.error()).data());
        return 1;
    }
    std::puts("consumer: server built with one route");
    return 0;
}
