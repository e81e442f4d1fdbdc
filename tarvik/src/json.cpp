#include <tarvik/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

#include <tarvik/fallback_allocator.hpp>
#include <tarvik/memory.hpp>
#include <tarvik/utf8.hpp>

namespace tarvik::json {

namespace {

constexpr std::size_t kMinCapacity = 64;

// 0: copied as it is; otherwise the letter of a short escape, 'u' for
// \u00XX, or '8' for a byte that starts (or wrongly continues) a UTF-8
// sequence, which is checked before it is copied.
constexpr char kUtf8 = '8';
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = 'u';
    }
    for (int c = 0x80; c < 0x100; ++c) {
        table[c] = kUtf8;
    }
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

constexpr char kHex[] = "0123456789abcdef";

[[nodiscard]] char escapeOf(char c) noexcept { return kEscape[static_cast<unsigned char>(c)]; }

// U+FFFD REPLACEMENT CHARACTER.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <class T>
[[nodiscard]] Result<void> writeChars(Buffer& out, T value) noexcept {
    // Room for the longest form of any supported number.
    constexpr std::size_t kRoom = 32;
    char* p = TRY(out.reserve(kRoom));
    auto [end, ec] = std::to_chars(p, p + kRoom, value);
    if (ec != std::errc()) [[unlikely]] {
        return fail(Error::Unexpected);
    }
    out.commit(static_cast<std::size_t>(end - p));
    return {};
}

}  // namespace

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        release();
        resource_ = other.resource_;
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Result<void> Buffer::grow(std::size_t extra) noexcept {
    if (resource_ == nullptr || extra > SIZE_MAX / 2 - size_) {
        return fail(Error::OutOfMemory);
    }
    const std::size_t need = size_ + extra;
    std::size_t capacity = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
    while (capacity < need) {
        capacity *= 2;
    }
    // The per-request allocator can often grow the most recent block in
    // place, which saves both the copy and the abandoned block.
    if (data_ != nullptr) {
        if (auto* per_request = dynamic_cast<FallbackAllocator*>(resource_);
            per_request != nullptr && per_request->resize(data_, capacity_, capacity)) {
            capacity_ = capacity;
            return {};
        }
    }
    auto* block = static_cast<char*>(TRY(memory::tryAllocate(*resource_, capacity, 1)));
    if (size_ > 0) {
        std::memcpy(block, data_, size_);
    }
    release();
    data_ = block;
    capacity_ = capacity;
    return {};
}

void Buffer::release() noexcept {
    if (data_ != nullptr) {
        resource_->deallocate(data_, capacity_, 1);
        data_ = nullptr;
        capacity_ = 0;
    }
}

namespace detail {

Result<void> writeString(Buffer& out, std::string_view text) noexcept {
    TRY(out.push('"'));
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // Copy the run of bytes that need no escape in one go.
        const char* run = p;
        while (p != end && escapeOf(*p) == 0) {
            ++p;
        }
        TRY(out.append(std::string_view(run, static_cast<std::size_t>(p - run))));
        if (p == end) {
            break;
        }
        const char e = escapeOf(*p);
        if (e == kUtf8) {
            // Valid UTF-8 passes unchanged; each broken sequence becomes one
            // U+FFFD, so the output is always valid JSON text.
            std::size_t bad = 0;
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            if (const std::size_t n = utf8::sequence(u, u + (end - p), bad); n > 0) {
                TRY(out.append(std::string_view(p, n)));
                p += n;
            } else {
                TRY(out.append(kReplacement));
                p += bad;
            }
            continue;
        }
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            TRY(out.append(std::string_view(seq, sizeof seq)));
        } else {
            const char seq[2] = {'\\', e};
            TRY(out.append(std::string_view(seq, sizeof seq)));
        }
        ++p;
    }
    return out.push('"');
}

Result<void> writeSigned(Buffer& out, long long value) noexcept { return writeChars(out, value); }

Result<void> writeUnsigned(Buffer& out, unsigned long long value) noexcept { return writeChars(out, value); }

Result<void> writeDouble(Buffer& out, double value) noexcept {
    if (!std::isfinite(value)) {
        return out.append("null");
    }
    return writeChars(out, value);
}

Result<void> writeFloat(Buffer& out, float value) noexcept {
    if (!std::isfinite(value)) {
        return out.append("null");
    }
    return writeChars(out, value);
}

}  // namespace detail

}  // namespace tarvik::json
