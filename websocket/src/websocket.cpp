#include <websocket/websocket.hpp>

namespace tarvik::websocket {

bool isValidUtf8(std::span<const std::byte> bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return std::to_integer<unsigned>(bytes[k]); };
    auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned c = at(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates
        // (ED A0..BF) and code points above U+10FFFF (F4 90.. and F5..).
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        std::size_t len = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + 1 >= n || at(i + 1) < lo || at(i + 1) > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if (!cont(i + k)) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

Result<void> bufferProvider(buffer::Provider& provider, std::pmr::memory_resource* allocator,
                            const buffer::Config& config) noexcept {
    return provider.init(allocator, config);
}

}  // namespace tarvik::websocket
