#pragma once

#include <boost/describe/class.hpp>

#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik {
class Server;
}
namespace tarvik::config {
struct Config;
}
namespace tarvik::request {
class Request;
}
namespace tarvik::response {
struct Response;
}

// The application: a server on 0.0.0.0:6969 with one route, GET "/".
namespace backend {

// The body of GET "/".
struct Status {
    std::string_view status;
};
BOOST_DESCRIBE_STRUCT(Status, (), (status))

inline constexpr std::uint16_t kPort = 6969;

// Builds `server` with `config` and the application's route, runs it until
// it is stopped, then stops and releases it; returns the first error of init,
// router or listen. `server` is default-constructed and owned by the caller,
// so another thread may stop it.
[[nodiscard]] tarvik::Result<void> serve(tarvik::Server& server, const tarvik::config::Config& config) noexcept;

// The application on 0.0.0.0:6969; returns the first error of init,
// router or listen.
[[nodiscard]] tarvik::Result<void> main() noexcept;

// GET "/": 200 with {"status":"OK"}.
[[nodiscard]] tarvik::Result<void> index(tarvik::request::Request& req, tarvik::response::Response& res) noexcept;

}  // namespace backend
