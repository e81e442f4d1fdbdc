#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik::url {

// The four bytes of a 4-byte text as one little-endian number (the first byte
// is the least significant), so that four request bytes compare at once.
[[nodiscard]] constexpr std::uint32_t asUint(std::string_view text) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// A request target split at its first '?'. The three parts are views into the
// bytes given to parse; nothing is decoded, normalised or copied.
struct Url {
    std::string_view raw;    // the whole target, e.g. /a/b?x=1
    std::string_view path;   // up to the first '?', e.g. /a/b
    std::string_view query;  // after the first '?', without it, e.g. x=1

    // Splits `raw`; cannot fail.
    [[nodiscard]] static Url parse(std::string_view raw) noexcept;

    // Whether every byte of `target` is printable ASCII (0x20 to 0x7E); true
    // for an empty target.
    [[nodiscard]] static bool isValid(std::string_view target) noexcept;
};

}  // namespace tarvik::url
