#pragma once

#include <cstddef>
#include <span>

#include <tarvik/error.hpp>

namespace tarvik {

// The WebSocket handler of a server whose application declares none: every
// text or binary message is accepted and dropped.
struct DummyWebsocketHandler {
    [[nodiscard]] Result<void> clientMessage(std::span<const std::byte> message) noexcept {
        (void)message;
        return {};
    }
};

}  // namespace tarvik
