#pragma once

// An in-memory byte reader for parser tests and fuzzing: each readVec hands
// out bytes of the current chunk only (as much as fits), the way a socket
// delivers one segment per read. When every chunk is used up it reports
// "nothing now" (0), or EndOfStream when built with end_of_stream.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tarvik/io.hpp>

namespace tarvik::testing {

class ChunkReader final : public io::Reader {
public:
    explicit ChunkReader(std::vector<std::string_view> chunks, bool end_of_stream = false)
        : chunks_(std::move(chunks)), end_of_stream_(end_of_stream) {}

    // Splits `input` into pieces of `size` bytes (the last may be shorter).
    static std::vector<std::string_view> pieces(std::string_view input, std::size_t size) {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < input.size(); i += size) {
            out.push_back(input.substr(i, size));
        }
        return out;
    }

    [[nodiscard]] bool exhausted() const noexcept { return index_ == chunks_.size(); }
    // The bytes not yet handed out, across all chunks.
    [[nodiscard]] std::string rest() const {
        std::string out;
        for (std::size_t i = index_; i < chunks_.size(); ++i) {
            out += chunks_[i].substr(i == index_ ? offset_ : 0);
        }
        return out;
    }
    [[nodiscard]] std::size_t reads() const noexcept { return reads_; }

    Result<std::size_t> readVec(std::span<const std::span<char>> data) noexcept override {
        std::size_t room = 0;
        for (auto s : data) {
            room += s.size();
        }
        if (room == 0) {
            return 0;
        }
        if (exhausted()) {
            if (end_of_stream_) {
                return fail(Error::EndOfStream);
            }
            return 0;
        }
        ++reads_;
        std::string_view chunk = chunks_[index_].substr(offset_);
        std::size_t placed = 0;
        for (auto s : data) {
            const std::size_t n = std::min(s.size(), chunk.size() - placed);
            std::memcpy(s.data(), chunk.data() + placed, n);
            placed += n;
        }
        offset_ += placed;
        if (offset_ == chunks_[index_].size()) {
            ++index_;
            offset_ = 0;
        }
        return placed;
    }

    Result<std::size_t> stream(io::Writer& w, std::size_t limit) noexcept override {
        auto slice = TRY(w.writableSlice(1));
        const std::span<char> one[] = {slice.first(std::min(limit, slice.size()))};
        const std::size_t n = TRY(readVec(one));
        w.advance(n);
        return n;
    }

private:
    std::vector<std::string_view> chunks_;
    bool end_of_stream_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
    std::size_t reads_ = 0;
};

}  // namespace tarvik::testing
