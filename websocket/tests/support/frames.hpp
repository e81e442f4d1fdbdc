#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::websocket::testing {

using Bytes = std::vector<std::byte>;

inline Bytes bytes(std::string_view s) {
    Bytes out;
    for (char c : s) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

inline std::string text(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How a frame's length is written: the shortest form, or forced to 16 or 64 bits.
enum class LenForm { shortest, u16, u64 };

// A frame as a client sends it: first byte `b0`, payload masked with `key`
// unless `masked` is false.
inline Bytes frame(std::uint8_t b0, const Bytes& payload, bool masked = true, LenForm form = LenForm::shortest) {
    Bytes out{std::byte{b0}};
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    if (form == LenForm::shortest && n <= 125) {
        out.push_back(std::byte{static_cast<std::uint8_t>(mask_bit | n)});
    } else if (form != LenForm::u64 && n <= 0xFFFF) {
        out.push_back(std::byte{static_cast<std::uint8_t>(mask_bit | 126)});
        out.push_back(std::byte{static_cast<std::uint8_t>(n >> 8)});
        out.push_back(std::byte{static_cast<std::uint8_t>(n)});
    } else {
        out.push_back(std::byte{static_cast<std::uint8_t>(mask_bit | 127)});
        for (int i = 7; i >= 0; --i) {
            out.push_back(std::byte{static_cast<std::uint8_t>(n >> (8 * i))});
        }
    }
    const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (masked) {
        for (std::uint8_t k : key) {
            out.push_back(std::byte{k});
        }
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(masked ? payload[i] ^ std::byte{key[i % 4]} : payload[i]);
    }
    return out;
}

// Raw DEFLATE of `data`: with `finish`, ending in a final block; otherwise a
// sync flush, as permessage-deflate senders leave it (no final block).
inline Bytes deflateRaw(const Bytes& data, bool finish = true) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
    out.erase(out.end() - static_cast<std::ptrdiff_t>(zs.avail_out), out.end());
    deflateEnd(&zs);
    return out;
}

// A message as permessage-deflate peers send it: a sync flush with its
// trailing 00 00 FF FF removed.
inline Bytes deflateMessage(const Bytes& data) {
    Bytes out = deflateRaw(data, false);
    out.erase(out.end() - 4, out.end());
    return out;
}

// The second of two messages compressed with one stream that keeps its
// window: it refers back into the first.
inline Bytes deflateSecondWithSharedWindow(const Bytes& first, const Bytes& second) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes scratch(deflateBound(&zs, first.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(first.data()));
    zs.avail_in = static_cast<uInt>(first.size());
    zs.next_out = reinterpret_cast<Bytef*>(scratch.data());
    zs.avail_out = static_cast<uInt>(scratch.size());
    deflate(&zs, Z_SYNC_FLUSH);
    Bytes out(deflateBound(&zs, second.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(second.data()));
    zs.avail_in = static_cast<uInt>(second.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.erase(out.end() - static_cast<std::ptrdiff_t>(zs.avail_out), out.end());
    deflateEnd(&zs);
    return out;
}

}  // namespace tarvik::websocket::testing
