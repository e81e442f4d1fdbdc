#pragma once

// One fuzz input through the frame reader. Byte 0 chooses the reader: bit 0
// compression allowed, bits 1-2 the static buffer (19, 20, 64 or 2048 bytes),
// bit 3 the largest message (300 or 70000 bytes), bit 4 a pool of 128-byte
// large buffers, bits 5-7 the seed of the split points. The rest is the byte
// stream from the peer. It is read in one piece, in random pieces and (when
// short) byte by byte, and every run must give the same messages and error.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>

#include "reader_harness.hpp"

namespace tarvik::websocket::fuzz {

inline Outcome readInPieces(std::uint8_t mode, std::span<const std::byte> stream,
                            const std::vector<std::size_t>& cuts) {
    static constexpr std::size_t kStatic[] = {19, 20, 64, 2048};
    ReaderHarness h(kStatic[(mode >> 1) & 3], (mode & 0x08) != 0 ? 70000 : 300, (mode & 0x01) != 0,
                    (mode & 0x10) != 0 ? 128 : 0);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (!h.feed(stream.subspan(at, cut - at))) {
            return h.outcome();
        }
        at = cut;
    }
    (void)h.feed(stream.subspan(at));
    return h.outcome();
}

inline int frameReaderOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data + 1), size - 1);

    const Outcome whole = readInPieces(mode, stream, {});

    Rng rng((mode >> 5) + 8 * stream.size());
    std::vector<std::size_t> cuts;
    if (!stream.empty()) {
        const std::size_t count = 1 + rng.below(16);
        for (std::size_t i = 0; i < count; ++i) {
            cuts.push_back(rng.below(stream.size()));
        }
        std::sort(cuts.begin(), cuts.end());
    }
    const Outcome split = readInPieces(mode, stream, cuts);
    if (!(whole == split)) {
        printOutcome("whole", whole);
        printOutcome("split", split);
        TARVIK_WS_FUZZ_CHECK(!"whole and split feeds disagree");
    }
    if (stream.size() <= 128) {
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < stream.size(); ++i) {
            every.push_back(i);
        }
        const Outcome bytewise = readInPieces(mode, stream, every);
        if (!(whole == bytewise)) {
            printOutcome("whole", whole);
            printOutcome("bytewise", bytewise);
            TARVIK_WS_FUZZ_CHECK(!"whole and bytewise feeds disagree");
        }
    }
    return 0;
}

}  // namespace tarvik::websocket::fuzz
