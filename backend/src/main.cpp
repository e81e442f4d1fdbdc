/*
 * Puts the application together: main builds the configuration and a default-constructed server,
 * then hands both to serve. serve initializes the server, registers index on "/" and blocks in
 * listen. A local guard stops and deinitializes the server on every return after a successful
 * init, including errors from router or listen.
 */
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

tarvik::Result<void> serve(tarvik::Server& server, const tarvik::config::Config& config) noexcept {
    // The application's allocator: thread-safe, never torn down.
    TRY(server.init(std::pmr::new_delete_resource(), config));
    // Every exit from here on stops and releases the server.
    struct Teardown {
        tarvik::Server& server;
        // Runs on every return after init succeeded. A failed init returns through TRY before this
        // guard exists, so stop and deinit are not called in that case.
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

tarvik::config::Config configuration() noexcept {
    tarvik::config::Config config;
    config.address = tarvik::config::Config::AddressConfig::all(kPort);
    config.timeout.request = kRequestTimeout;
    config.timeout.keepalive = kKeepaliveTimeout;
    return config;
}

tarvik::Result<void> main() noexcept {
    const tarvik::config::Config config = configuration();
    tarvik::Server server;
    return serve(server, config);
}

}  // namespace backend
