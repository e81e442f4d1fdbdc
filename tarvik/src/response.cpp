/*
 * Serializes an HTTP/1.1 response head into one arena block and sends it with the body in a single
 * vectored write. Status lines for 64 codes are built at compile time into a table indexed by
 * code, and other codes are formatted digit by digit. prepareHeader sizes the block from a fixed
 * room plus each custom header, and a Cursor then writes into it without bounds checks. write acts
 * once per response.
 */
#include <tarvik/response.hpp>

#include <sys/uio.h>

#include <array>
#include <cstring>
#include <limits>

#include <tarvik/assert.hpp>
#include <tarvik/memory.hpp>

namespace tarvik::response {

namespace {

// "00", "01", ..., "99": two digits per step when formatting numbers.
constexpr std::array<char, 200> kSmallStrings = [] {
    // Entry i holds the tens and units digits of i at offsets 2i and 2i+1, so 42 sits at offsets
    // 84 and 85.
    std::array<char, 200> digits{};
    for (int i = 0; i < 100; ++i) {
        digits[2 * i] = static_cast<char>('0' + i / 10);
        digits[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return digits;
}();

constexpr std::string_view kStatusPrefix = "HTTP/1.1 ";
constexpr std::string_view kStatusSuffix = " \r\n";
// 9 bytes of prefix, 3 digits and 3 bytes of suffix; the reason phrase is left empty.
constexpr std::size_t kStatusLineSize = 15;  // a three-digit code

// The codes whose status line is a prepared constant.
constexpr bool isPrepared(unsigned code) noexcept {
    return (code >= 100 && code <= 103) || (code >= 200 && code <= 208) || code == 226 ||
           (code >= 300 && code <= 308) || (code >= 400 && code <= 418) || (code >= 421 && code <= 426) ||
           code == 428 || code == 429 || code == 431 || code == 451 || (code >= 500 && code <= 511);
}

constexpr unsigned kFirstPrepared = 100;
constexpr unsigned kLastPrepared = 511;
constexpr std::size_t kPreparedCount = 64;
constexpr std::uint8_t kNotPrepared = 0xFF;

struct StatusLines {
    std::array<std::array<char, kStatusLineSize>, kPreparedCount> lines{};
    // Slot in `lines` of each code from 100 to 511, or kNotPrepared.
    std::array<std::uint8_t, kLastPrepared - kFirstPrepared + 1> slot{};
};

// Slots are filled in ascending code order, so 100 to 103 take slots 0 to 3 and 200 takes slot 4.
// The throw turns any change to isPrepared that breaks the count of 64 into a compile error.
constexpr StatusLines kStatusLines = [] {
    StatusLines table{};
    std::size_t next = 0;
    for (unsigned code = kFirstPrepared; code <= kLastPrepared; ++code) {
        if (!isPrepared(code)) {
            table.slot[code - kFirstPrepared] = kNotPrepared;
            continue;
        }
        auto& line = table.lines[next];
        std::size_t i = 0;
        for (char c : kStatusPrefix) {
            line[i++] = c;
        }
        line[i++] = static_cast<char>('0' + code / 100);
        line[i++] = static_cast<char>('0' + code / 10 % 10);
        line[i++] = static_cast<char>('0' + code % 10);
        for (char c : kStatusSuffix) {
            line[i++] = c;
        }
        table.slot[code - kFirstPrepared] = static_cast<std::uint8_t>(next++);
    }
    if (next != kPreparedCount) {
        throw "the prepared status codes must number 64";  // fails the constant evaluation
    }
    return table;
}();

constexpr std::string_view kConnectionClose = "Connection: Close\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view kEmptyBody = "Content-Length: 0\r\n\r\n";
constexpr std::string_view kChunkStreamEnd = "\r\n0\r\n\r\n";

// The worst-case fixed part must fit in kFixedHeaderRoom. That part is a status line of up to 5
// digits, the longest content type line, the close line, and a Content-Length of up to 10 digits
// with the head end.
static_assert(kStatusPrefix.size() + 5 + kStatusSuffix.size() + kMaxContentTypeLine + kConnectionClose.size() +
                  kContentLength.size() + 10 + kHeadEnd.size() <=
              kFixedHeaderRoom);
static_assert([] {
    for (std::string_view line : detail::kContentTypeLines) {
        if (line.size() > kMaxContentTypeLine) {
            return false;
        }
    }
    return true;
}());

// Appends bytes at a cursor into a buffer sized beforehand.
class Cursor {
public:
    explicit Cursor(char* at) noexcept : at_(at) {}
    void put(std::string_view bytes) noexcept {
        std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }
    void putInt(std::uint32_t value) noexcept { at_ += writeInt(at_, value); }
    [[nodiscard]] char* at() const noexcept { return at_; }

private:
    char* at_;
};

}  // namespace

// Writes decimal digits with no terminator and returns their count. It fills a 10-byte scratch
// from the right, two digits per division by 100, which is enough for any uint32. For 12345 it
// writes "45", then "23", then "1", for a count of 5.
std::size_t writeInt(char* into, std::uint32_t value) noexcept {
    char scratch[10];
    std::size_t pos = sizeof scratch;
    while (value >= 100) {
        const std::size_t d = (value % 100) * 2;
        value /= 100;
        pos -= 2;
        scratch[pos] = kSmallStrings[d];
        scratch[pos + 1] = kSmallStrings[d + 1];
    }
    const std::size_t d = static_cast<std::size_t>(value) * 2;
    scratch[--pos] = kSmallStrings[d + 1];
    if (value >= 10) {
        scratch[--pos] = kSmallStrings[d];
    }
    const std::size_t count = sizeof scratch - pos;
    std::memcpy(into, scratch + pos, count);
    return count;
}

Result<void> State::init(Arena& conn_arena, const config::Config::Response& cfg) noexcept {
    // Capacity comes from the config, or kDefaultMaxHeaderCount when unset, and the storage lives
    // in the connection arena.
    headers = TRY(key_value::KeyValue::init(conn_arena, cfg.max_header_count.value_or(kDefaultMaxHeaderCount)));
    return {};
}

Response Response::init(std::pmr::memory_resource* arena, connection::Stream& conn, const State& state) noexcept {
    return Response(arena, conn, state);
}

Result<std::string_view> Response::prepareHeader() noexcept {
    const std::size_t count = headers.len;
    std::size_t size = kFixedHeaderRoom;
    for (std::size_t i = 0; i < count; ++i) {
        // The 4 covers the ": " and CR LF written around each header.
        size += headers.keys[i].size() + headers.values[i].size() + 4;
    }
    const std::string_view payload = bodyBytes();
    // Content-Length is written as a uint32, so larger bodies are refused before anything is
    // allocated.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::TooLarge);
    }
    auto* block = static_cast<char*>(TRY(memory::tryAllocate(*arena, size, 1)));

    Cursor out(block);
    // Codes outside 100 to 511, and codes without a prepared line such as 209, are formatted at
    // runtime.
    const std::uint8_t slot =
        status >= kFirstPrepared && status <= kLastPrepared ? kStatusLines.slot[status - kFirstPrepared] : kNotPrepared;
    if (slot != kNotPrepared) {
        out.put(std::string_view(kStatusLines.lines[slot].data(), kStatusLineSize));
    } else {
        out.put(kStatusPrefix);
        out.putInt(status);
        out.put(kStatusSuffix);
    }
    if (content_type) {
        out.put(contentTypeLine(*content_type));
    }
    if (!keepalive) {
        out.put(kConnectionClose);
    }
    for (std::size_t i = 0; i < count; ++i) {
        out.put(headers.keys[i]);
        out.put(": ");
        out.put(headers.values[i]);
        out.put("\r\n");
    }
    if (!payload.empty()) {
        out.put(kContentLength);
        out.putInt(static_cast<std::uint32_t>(payload.size()));
        out.put(kHeadEnd);
    } else if (chunked) {
        // The chunk stream supplies the CR LF that ends the block.
        out.put(kChunked);
    } else if (content_type == ContentType::EVENTS || headers.has("Content-Length")) {
        // Event streams carry no length, and a handler's own Content-Length is kept, so only the
        // blank line ending the head is written.
        out.put("\r\n");
    } else {
        out.put(kEmptyBody);
    }
    const auto used = static_cast<std::size_t>(out.at() - block);
    // The size sum above must cover every put; this only confirms it after writing.
    TARVIK_ASSERT(used <= size);
    return std::string_view(block, used);
}

Result<void> Response::write() noexcept {
    if (written) {
        return {};
    }
    // A failed send is not retried by a second call.
    written = true;
    if (chunked) {
        // The terminator is a CR LF, a zero-size chunk and the blank line.
        return conn.writeAll(kChunkStreamEnd);
    }
    const std::string_view head = TRY(prepareHeader());
    // A response to HEAD carries the length of the body it would have sent,
    // but no body bytes: the peer would read them as the next response.
    const std::string_view payload = request_method == Method::HEAD ? std::string_view() : bodyBytes();
    // iovec takes non-const pointers, but the ranges are only read. An empty payload gives a
    // zero-length second range.
    iovec ranges[2] = {
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(payload.data()), payload.size()},
    };
    return conn.writeAllIOVec(ranges);
}

}  // namespace tarvik::response
