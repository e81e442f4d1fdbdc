#pragma once

// One fuzz input through the frame header writer and back through the frame
// reader. Byte 0: bit 0 compression allowed, bits 1-2 the static buffer (19,
// 20, 64 or 2048 bytes), bit 3 masked frames, bits 4-7 a seed. Then records of
// three bytes, one message each: kind (bits 0-2 text, binary, ping, pong,
// close; bit 3 compressed; bit 4 with a final DEFLATE block instead of a sync
// flush; bits 5-6 fragments - 1; bit 7 a ping between the fragments) and a
// 16-bit length (control: modulo 126; data: with bit 15, 65536 + the low
// byte, else modulo 4096). The frames go through the reader in random pieces and every
// message must come back exactly as it was written.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reader_harness.hpp"

namespace tarvik::websocket::fuzz {

inline std::vector<std::byte> deflateForWire(std::span<const std::byte> data, bool final_block) {
    z_stream zs{};
    TARVIK_WS_FUZZ_CHECK(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::vector<std::byte> out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    TARVIK_WS_FUZZ_CHECK(deflate(&zs, final_block ? Z_FINISH : Z_SYNC_FLUSH) != Z_STREAM_ERROR);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    if (!final_block) {
        out.resize(out.size() - 4);  // 00 00 FF FF, left out on the wire
    }
    return out;
}

class FrameWriter {
public:
    FrameWriter(bool masked, Rng& rng) : masked_(masked), rng_(rng) {}

    // One frame: `first` is the header's first byte (FIN, RSV1 and opcode).
    void frame(std::uint8_t first, std::span<const std::byte> payload) {
        // The server's header writer; FIN, RSV1 and the opcode are then set as
        // a peer would, since the writer only knows whole frames.
        std::array<std::byte, 10> header_buf;
        const std::span<std::byte> header =
            proto::writeFrameHeader(header_buf, proto::OpCode::binary, payload.size(), false);
        header[0] = std::byte{first};
        if (masked_) {
            header[1] |= std::byte{0x80};
        }
        wire.insert(wire.end(), header.begin(), header.end());
        std::array<std::byte, 4> key{};
        if (masked_) {
            for (auto& k : key) {
                k = std::byte{static_cast<std::uint8_t>(rng_.next())};
            }
            wire.insert(wire.end(), key.begin(), key.end());
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            wire.push_back(payload[i] ^ (masked_ ? key[i % 4] : std::byte{0}));
        }
    }

    std::vector<std::byte> wire;

private:
    bool masked_;
    Rng& rng_;
};

inline int roundTripOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using T = proto::Message::Type;
    const std::uint8_t mode = data[0];
    const bool compression = (mode & 0x01) != 0;
    Rng rng(mode >> 4);
    FrameWriter w((mode & 0x08) != 0, rng);
    std::vector<Got> want;

    for (std::size_t at = 1; at + 3 <= size && want.size() < 64; at += 3) {
        const std::uint8_t kind = data[at];
        static constexpr T kTypes[] = {T::text, T::binary, T::ping, T::pong, T::close};
        const T type = kTypes[(kind & 7) % 5];
        const bool control = type == T::ping || type == T::pong || type == T::close;
        std::size_t len = data[at + 1] | (std::size_t{data[at + 2]} << 8);
        // Data messages: mostly short, some past 65535 bytes for the 64-bit length form.
        len = control ? len % 126 : (len & 0x8000) != 0 ? 65536 + (len & 0xFF) : len % 4096;
        std::vector<std::byte> msg(len);
        const std::uint8_t alphabet = static_cast<std::uint8_t>(1 + rng.below(255));
        for (auto& b : msg) {
            b = std::byte{static_cast<std::uint8_t>(rng.below(alphabet))};
        }
        std::vector<std::byte> payload = msg;
        bool compressed = compression && (kind & 0x08) != 0;
        if (compressed) {
            payload = deflateForWire(msg, (kind & 0x10) != 0);
            if (control && payload.size() > 125) {
                compressed = false;  // a peer sends it plain
                payload = msg;
            }
        }
        const std::uint8_t rsv1 = compressed ? 0x40 : 0;
        const std::uint8_t opcode = type == T::text ? 1 : type == T::binary ? 2 : type == T::close ? 8
                                  : type == T::ping ? 9 : 10;
        const std::size_t fragments = control ? 1 : 1 + ((kind >> 5) & 3);
        const bool ping_between = (kind & 0x80) != 0 && fragments > 1;
        if (fragments == 1) {
            w.frame(static_cast<std::uint8_t>(0x80 | rsv1 | opcode), payload);
        } else {
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < fragments; ++i) {
                cuts.push_back(rng.below(payload.size() + 1));
            }
            std::sort(cuts.begin(), cuts.end());
            cuts.push_back(payload.size());
            std::size_t from = 0;
            for (std::size_t i = 0; i < cuts.size(); ++i) {
                const bool last = i + 1 == cuts.size();
                const std::uint8_t first = static_cast<std::uint8_t>((last ? 0x80 : 0) | (i == 0 ? rsv1 | opcode : 0));
                w.frame(first, std::span(payload).subspan(from, cuts[i] - from));
                from = cuts[i];
                if (ping_between && i == 0) {
                    const std::byte p[] = {std::byte{'p'}};
                    w.frame(0x89, p);
                    want.push_back({T::ping, "p"});
                }
            }
        }
        want.push_back({type, std::string(reinterpret_cast<const char*>(msg.data()), msg.size())});
    }

    static constexpr std::size_t kStatic[] = {19, 20, 64, 2048};
    ReaderHarness h(kStatic[(mode >> 1) & 3], 1 << 20, compression, 0);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, n = rng.below(8); i < n && !w.wire.empty(); ++i) {
        cuts.push_back(rng.below(w.wire.size()));
    }
    std::sort(cuts.begin(), cuts.end());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        (void)h.feed(std::span(w.wire).subspan(at, cut - at));
        at = cut;
    }
    (void)h.feed(std::span(w.wire).subspan(at));
    const Outcome& got = h.outcome();
    if (got.error || got.messages != want) {
        std::fprintf(stderr, "wrote %zu messages, read %zu\n", want.size(), got.messages.size());
        printOutcome("read", got);
        TARVIK_WS_FUZZ_CHECK(!"a written message did not come back");
    }
    return 0;
}

}  // namespace tarvik::websocket::fuzz
