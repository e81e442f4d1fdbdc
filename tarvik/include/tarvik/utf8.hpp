#pragma once

#include <cstddef>

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. Used to validate WebSocket text and to
// repair strings the JSON writer emits.
namespace tarvik::utf8 {

// The sequence that starts at `p` (p < end, *p >= 0x80): its length when it
// is well formed, else 0 with `bad` set to the bytes of its longest valid
// start (at least 1), the "maximal subpart" one replacement character stands
// for. Never reads at or past `end`.
[[nodiscard]] constexpr std::size_t sequence(const unsigned char* p, const unsigned char* end,
                                             std::size_t& bad) noexcept {
    const unsigned char lead = *p;
    std::size_t len = 0;
    // The second byte's range rules out overlong forms, surrogates (ED A0..)
    // and code points above U+10FFFF (F4 90..); later bytes are 80..BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (p + i == end || p[i] < lo || p[i] > hi) {
            bad = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

// Whether all of [p, end) is well-formed UTF-8.
[[nodiscard]] constexpr bool isValid(const unsigned char* p, const unsigned char* end) noexcept {
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence(p, end, bad);
        if (n == 0) {
            return false;
        }
        p += n;
    }
    return true;
}

}  // namespace tarvik::utf8
