#pragma once

#include <boost/describe/class.hpp>

#include <string_view>

#include <tarvik/error.hpp>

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

// Builds, runs and tears down the server; returns the first error of init,
// router or listen.
[[nodiscard]] tarvik::Result<void> main() noexcept;

// GET "/": 200 with {"status":"OK"}.
[[nodiscard]] tarvik::Result<void> index(tarvik::request::Request& req, tarvik::response::Response& res) noexcept;

}  // namespace backend
