#pragma once

#include <span>
#include <string_view>

#include <fmt/format.h>

#include <tarvik/config.hpp>

namespace tarvik::websocket::server {

// A peer address as log lines print it: "a.b.c.d:port", "[v6]:port" or a
// socket path ("unknown" for any other family). Borrows the address; format
// it while the address lives.
struct PeerAddress {
    const config::SocketAddress& address;
};

// Writes the text of `address` into `out`, truncated to fit, and returns the
// part of `out` written. Any thread.
[[nodiscard]] std::string_view formatAddress(const config::SocketAddress& address, std::span<char> out) noexcept;

}  // namespace tarvik::websocket::server

template <>
struct fmt::formatter<tarvik::websocket::server::PeerAddress> : fmt::formatter<std::string_view> {
    auto format(const tarvik::websocket::server::PeerAddress& peer, format_context& ctx) const {
        char text[128];
        return fmt::formatter<std::string_view>::format(tarvik::websocket::server::formatAddress(peer.address, text),
                                                        ctx);
    }
};
