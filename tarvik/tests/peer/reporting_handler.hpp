#pragma once

// The WebSocket handler of the end-to-end test program: it reports every
// message it receives (its connection's serial, length and SHA-1) on
// standard output.

#include <cstddef>
#include <cstdint>
#include <span>

#include <tarvik/error.hpp>

namespace tarvik::peer {

struct ReportingHandler {
    // The connection's serial, set by the test program's upgrade step.
    std::uint64_t id = 0;

    // Writes "message <id> <length> <sha1 hex>" as one line. Never fails.
    [[nodiscard]] Result<void> clientMessage(std::span<const std::byte> message) noexcept;
};

}  // namespace tarvik::peer
