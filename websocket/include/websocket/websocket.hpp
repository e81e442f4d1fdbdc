#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>

#include <tarvik/error.hpp>
#include <websocket/buffer.hpp>

// The WebSocket layer: frame reading and writing, control frames and message
// dispatch for connections handed over by the HTTP workers.
namespace tarvik::websocket {

// Per-message compression settings of a connection. Carried only: a
// connection that has them accepts compressed frames; frames sent are never
// compressed.
struct Compression {
    std::optional<std::uint64_t> write_threshold;
    bool retain_write_buffer = true;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::span<const std::byte> bytes) noexcept;

// Builds a large-buffer provider in place (buffer::Provider::init), for code
// outside the layer; the server's WorkerState initialises its provider
// directly, so nothing in this server calls it. Errors: OutOfMemory.
[[nodiscard]] Result<void> bufferProvider(buffer::Provider& provider, std::pmr::memory_resource* allocator,
                                          const buffer::Config& config) noexcept;

}  // namespace tarvik::websocket
