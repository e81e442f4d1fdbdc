#pragma once

#include <tarvik/config.hpp>
#include <websocket/server/config.hpp>

namespace tarvik::server {

// What the WebSocket layer gets from the server's configuration: the largest
// message and the compression keys of the `websocket` group. Its buffers and
// handshake states are sized 0, present values, so the layer's own defaults
// for them never apply; every other field stays absent or at the layer's
// default.
[[nodiscard]] websocket::server::Config websocketConfig(const config::Config& cfg) noexcept;

}  // namespace tarvik::server
