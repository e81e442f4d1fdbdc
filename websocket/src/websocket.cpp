/*
 * Two helpers: a UTF-8 check over raw bytes, and a wrapper that initialises a buffer provider.
 */
#include <websocket/websocket.hpp>

#include <tarvik/utf8.hpp>

namespace tarvik::websocket {

bool isValidUtf8(std::span<const std::byte> bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return utf8::isValid(p, p + bytes.size());
}

Result<void> bufferProvider(buffer::Provider& provider, std::pmr::memory_resource* allocator,
                            const buffer::Config& config) noexcept {
    return provider.init(allocator, config);
}

}  // namespace tarvik::websocket
