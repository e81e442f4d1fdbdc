#include "main.hpp"

#include <memory_resource>

#include <tarvik/config.hpp>
#include <tarvik/request.hpp>
#include <tarvik/response.hpp>
#include <tarvik/tarvik.hpp>

namespace backend {

tarvik::Result<void> index(tarvik::request::Request& req, tarvik::response::Response& res) noexcept {
    (void)req;
    res.status = 200;
    return res.json(Status{"OK"});
}

tarvik::Result<void> main() noexcept {
    // The application's allocator: thread-safe, never torn down.
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();

    tarvik::config::Config config;
    config.address = tarvik::config::Config::AddressConfig::all(kPort);

    tarvik::Server server;
    TRY(server.init(allocator, config));
    // Every exit from here on stops and releases the server.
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

}  // namespace backend
