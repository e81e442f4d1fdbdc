#pragma once

#include <boost/describe/class.hpp>

#include <cstdint>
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

// Deadlines of the public server, in seconds. The library's defaults mean "no
// deadline", which lets one peer hold every connection slot for as long as it
// likes by opening connections and sending nothing, half a head or nothing
// after its first answer.
// - A request (head and body) must be complete within 10 s of its
//   connection's accept: ample for a head and a 1 MiB body from a slow
//   client (about 100 KiB/s), short enough that a peer that sends nothing
//   gives its slot back within seconds.
// - A kept-alive connection may idle 15 s between requests: a client that
//   reuses its connection does so well within that, and one that comes back
//   later pays one new TCP handshake (there is no TLS here), while an idle
//   peer holds its slot a fifth as long as at nginx's 75 s.
inline constexpr std::uint32_t kRequestTimeout = 10;
inline constexpr std::uint32_t kKeepaliveTimeout = 15;

// The application's configuration: every interface, port 6969, the deadlines
// above; everything else at the library's defaults.
[[nodiscard]] tarvik::config::Config configuration() noexcept;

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
