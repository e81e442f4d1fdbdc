#include <tarvik/request/state.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <tarvik/assert.hpp>
#include <tarvik/metrics.hpp>

namespace tarvik::request {
namespace {

// Header-name bytes: 0 rejects, 1 keeps, 2 is an upper-case letter to lower.
constexpr std::array<std::uint8_t, 256> kNameByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = 1;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = 1;
    }
    t['-'] = 1;
    t['_'] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[c] = 2;
    }
    return t;
}();

// Header-value bytes: HTAB and visible ASCII with SP.
constexpr std::array<bool, 256> kAllowedHeaderValueByte = [] {
    std::array<bool, 256> t{};
    t['\t'] = true;
    for (int c = 0x20; c <= 0x7E; ++c) {
        t[c] = true;
    }
    return t;
}();

constexpr std::uint32_t kGET = url::asUint("GET ");
constexpr std::uint32_t kPUT = url::asUint("PUT ");
constexpr std::uint32_t kPOST = url::asUint("POST");
constexpr std::uint32_t kHEAD = url::asUint("HEAD");
constexpr std::uint32_t kPATC = url::asUint("PATC");
constexpr std::uint32_t kDELE = url::asUint("DELE");
constexpr std::uint32_t kOPTI = url::asUint("OPTI");
constexpr std::uint32_t kCONN = url::asUint("CONN");
constexpr std::uint32_t kETE = url::asUint("ETE ");
constexpr std::uint32_t kONS = url::asUint("ONS ");
constexpr std::uint32_t kECT = url::asUint("ECT ");
constexpr std::uint32_t kHTTP = url::asUint("HTTP");
constexpr std::uint32_t kV11 = url::asUint("/1.1");
constexpr std::uint32_t kV10 = url::asUint("/1.0");

[[nodiscard]] std::uint32_t wordAt(const char* p) noexcept { return url::asUint({p, 4}); }

[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// One non-blocking attempt: the loop thread never waits on a peer. A reply
// that would block is skipped (the client sends its body after its own
// timeout); a torn reply leaves the stream unusable, so it fails the request.
[[nodiscard]] Result<void> sendContinue(int fd) noexcept {
    if (fd < 0) {
        return {};
    }
    for (;;) {
        const ssize_t n = ::send(fd, State::kContinue.data(), State::kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(State::kContinue.size())) {
            return {};
        }
        if (n >= 0) {
            return fail(Error::WriteFailed);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        return fail(lastError());
    }
}

}  // namespace

std::optional<std::uint64_t> atoi(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}
Result<void> State::init(Arena& conn_arena, buffer::Pool& pool, const config::Config::Request& cfg) noexcept {
    TARVIK_ASSERT(!body);
    buffer_pool = &pool;
    lazy_read_size = cfg.lazy_read_size;
    max_body_size = cfg.max_body_size.value_or(kDefaultMaxBodySize);
    middlewares = Middlewares(&conn_arena);
    qs = TRY(key_value::KeyValue::init(conn_arena, cfg.max_query_count.value_or(kDefaultMaxQueryCount)));
    fd = TRY(key_value::KeyValue::init(conn_arena, cfg.max_form_count.value_or(kDefaultMaxFormCount)));
    mfd = TRY(key_value::MultiFormKeyValue::init(conn_arena,
                                                 cfg.max_multiform_count.value_or(kDefaultMaxMultiformCount)));
    const std::uint64_t buffer_size = cfg.buffer_size.value_or(kDefaultBufferSize);
    if (buffer_size > SIZE_MAX) {
        return fail(Error::OutOfMemory);
    }
    char* data = TRY(conn_arena.allocArray<char>(buffer_size));
    buf = {data, static_cast<std::size_t>(buffer_size)};
    headers = TRY(key_value::KeyValue::init(conn_arena, cfg.max_header_count.value_or(kDefaultMaxHeaderCount)));
    params = TRY(params::Params::init(conn_arena, cfg.max_param_count.value_or(kDefaultMaxParamCount)));
    reset();  // awaiting the method
    return {};
}

void State::deinit() noexcept {
    if (body) {
        buffer_pool->release(*body);
        body.reset();
    }
}

void State::reset() noexcept {
    pos = len = 0;
    body_pos = body_len = unread_body = 0;
    url.reset();
    method.reset();
    method_string.reset();
    protocol.reset();
    deinit();
    qs.reset();
    fd.reset();
    mfd.reset();
    params.reset();
    headers.reset();
    middlewares.clear();
    scan_ = 0;
    line_step_ = LineStep::name;
    name_end_ = value_start_ = 0;
    content_length_.reset();
    content_length_invalid_ = false;
    transfer_encoding_ = false;
    expect_seen_ = false;
    expect_continue_ = false;
    extra_bytes_ = false;
}

Result<bool> State::parse(io::Reader& reader, Arena& req_arena, int continue_fd) noexcept {
    if (body) {
        return readBody(reader);
    }
    const std::span<char> room[] = {buf.subspan(len)};
    const std::size_t n = TRY(reader.readVec(room));
    if (n > 0) {
        len += n;
        if (TRY(parseHead(req_arena, continue_fd)) == Progress::Done) {
            return true;
        }
    }
    // A full buffer with the head still open can never complete (also a
    // buffer of size 0, where nothing can be read at all).
    if (!body && len == buf.size()) {
        metrics::headerTooBig();
        return fail(Error::HeaderTooBig);
    }
    return false;
}

Result<Progress> State::parseHead(Arena& req_arena, int continue_fd) noexcept {
    if (!method && TRY(parseMethod()) == Progress::NeedMore) {
        return Progress::NeedMore;
    }
    if (!url && TRY(parseUrl()) == Progress::NeedMore) {
        return Progress::NeedMore;
    }
    if (!protocol && TRY(parseProtocol()) == Progress::NeedMore) {
        return Progress::NeedMore;
    }
    return parseHeaders(req_arena, continue_fd);
}

// The eight known methods are told apart by their first four bytes read as
// one word; any other method must be upper-case letters up to its blank.
Result<Progress> State::parseMethod() noexcept {
    if (len < 8) {
        return Progress::NeedMore;
    }
    const char* p = buf.data();
    auto known = [&](Method m, std::size_t after) -> Result<Progress> {
        method = m;
        pos = after;
        scan_ = after;
        return Progress::Done;
    };
    switch (wordAt(p)) {
        case kGET: return known(Method::GET, 4);
        case kPUT: return known(Method::PUT, 4);
        case kPOST:
            if (p[4] != ' ') {
                return fail(Error::UnknownMethod);
            }
            return known(Method::POST, 5);
        case kHEAD:
            if (p[4] != ' ') {
                return fail(Error::UnknownMethod);
            }
            return known(Method::HEAD, 5);
        case kPATC:
            if (p[4] != 'H' || p[5] != ' ') {
                return fail(Error::UnknownMethod);
            }
            return known(Method::PATCH, 6);
        case kDELE:
            if (wordAt(p + 3) != kETE) {
                return fail(Error::UnknownMethod);
            }
            return known(Method::DELETE, 7);
        case kOPTI:
            if (wordAt(p + 4) != kONS) {
                return fail(Error::UnknownMethod);
            }
            return known(Method::OPTIONS, 8);
        case kCONN:
            if (wordAt(p + 4) != kECT) {
                return fail(Error::UnknownMethod);
            }
            return known(Method::CONNECT, 8);
        default: break;
    }
    // A method outside the eight must show its blank among what has arrived
    // (at least 8 bytes): one that is merely not complete yet is refused too.
    for (std::size_t i = 0; i < len; ++i) {
        const char c = p[i];
        if (c == ' ') {
            if (i == 0) {
                return fail(Error::UnknownMethod);
            }
            method_string = view(0, i);
            return known(Method::OTHER, i + 1);
        }
        if (c < 'A' || c > 'Z') {
            return fail(Error::UnknownMethod);
        }
    }
    return fail(Error::UnknownMethod);
}

// target = origin-form up to the next blank, or "*".
Result<Progress> State::parseUrl() noexcept {
    if (pos == len) {
        return Progress::NeedMore;
    }
    if (buf[pos] == '*') {
        if (len - pos < 2) {
            return Progress::NeedMore;
        }
        if (buf[pos + 1] != ' ') {
            return fail(Error::InvalidRequestTarget);
        }
        url = view(pos, pos + 1);
        pos += 2;
        scan_ = pos;
        return Progress::Done;
    }
    if (buf[pos] != '/') {
        return fail(Error::InvalidRequestTarget);
    }
    const std::size_t from = std::max(scan_, pos + 1);
    const void* blank = from < len ? std::memchr(buf.data() + from, ' ', len - from) : nullptr;
    if (blank == nullptr) {
        scan_ = len;
        return Progress::NeedMore;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(blank) - buf.data());
    const std::string_view target = view(pos, end);
    if (!url::Url::isValid(target)) {
        return fail(Error::InvalidRequestTarget);
    }
    url = target;
    pos = end + 1;
    scan_ = pos;
    return Progress::Done;
}

// version = "HTTP/1.1" / "HTTP/1.0", then CR LF.
Result<Progress> State::parseProtocol() noexcept {
    if (len - pos < 10) {
        return Progress::NeedMore;
    }
    const char* p = buf.data() + pos;
    if (wordAt(p) != kHTTP) {
        return fail(Error::UnknownProtocol);
    }
    const std::uint32_t version = wordAt(p + 4);
    if (version != kV11 && version != kV10) {
        return fail(Error::UnsupportedProtocol);
    }
    if (p[8] != '\r' || p[9] != '\n') {
        return fail(Error::UnknownProtocol);
    }
    protocol = version == kV11 ? Protocol::HTTP11 : Protocol::HTTP10;
    pos += 10;
    scan_ = pos;
    line_step_ = LineStep::name;
    return Progress::Done;
}

// Header lines, one at a time from pos; a line is taken only once its CR LF
// has arrived, and scanning resumes at scan_ inside a partial line.
Result<Progress> State::parseHeaders(Arena& req_arena, int continue_fd) noexcept {
    char* p = buf.data();
    for (;;) {
        std::size_t i = scan_;
        switch (line_step_) {
            case LineStep::name:
                if (i == pos) {
                    if (i == len) {
                        return Progress::NeedMore;
                    }
                    if (p[i] == '\r') {  // the empty line that ends the head
                        if (i + 1 == len) {
                            return Progress::NeedMore;
                        }
                        if (p[i + 1] != '\n') {
                            return fail(Error::InvalidHeaderLine);
                        }
                        pos = i + 2;
                        scan_ = pos;
                        return prepareForBody(req_arena, continue_fd);
                    }
                }
                for (; i < len; ++i) {
                    const auto c = static_cast<unsigned char>(p[i]);
                    const std::uint8_t kind = kNameByte[c];
                    if (kind == 2) {
                        p[i] = static_cast<char>(c + 32);
                    } else if (kind == 0) {
                        if (c != ':') {
                            return fail(Error::InvalidHeaderLine);
                        }
                        break;
                    }
                }
                if (i == len) {
                    scan_ = len;
                    return Progress::NeedMore;
                }
                name_end_ = i;
                scan_ = i + 1;
                line_step_ = LineStep::value_start;
                [[fallthrough]];
            case LineStep::value_start:
                i = scan_;
                while (i < len && (p[i] == ' ' || p[i] == '\t')) {
                    ++i;
                }
                scan_ = i;
                if (i == len) {
                    return Progress::NeedMore;
                }
                value_start_ = i;
                line_step_ = LineStep::value;
                [[fallthrough]];
            case LineStep::value:
                i = scan_;
                for (; i < len; ++i) {
                    const auto c = static_cast<unsigned char>(p[i]);
                    if (!kAllowedHeaderValueByte[c]) {
                        if (c != '\r') {
                            return fail(Error::InvalidHeaderLine);
                        }
                        break;
                    }
                }
                if (i == len) {
                    scan_ = len;
                    return Progress::NeedMore;
                }
                if (i + 1 == len) {  // CR without its successor yet
                    scan_ = i;
                    return Progress::NeedMore;
                }
                if (p[i + 1] != '\n') {
                    return fail(Error::InvalidHeaderLine);
                }
                headerLine(view(pos, name_end_), view(value_start_, i));
                pos = i + 2;
                scan_ = pos;
                line_step_ = LineStep::name;
                break;
        }
    }
}

// Stores a complete line and notes the framing headers, whether or not the
// store still has room, so that a body is never mistaken for a request.
void State::headerLine(std::string_view name, std::string_view value) noexcept {
    headers.add(name, value);
    if (name == "content-length") {
        const auto n = atoi(value);
        if (!n || (content_length_ && *content_length_ != *n)) {
            content_length_invalid_ = true;
        } else {
            content_length_ = n;
        }
    } else if (name == "transfer-encoding") {
        transfer_encoding_ = true;
    } else if (name == "expect" && !expect_seen_) {
        expect_seen_ = true;
        expect_continue_ = equalsIgnoreCase(value, "100-continue");
    }
}

// Decides where the body goes once the head has ended at pos.
Result<Progress> State::prepareForBody(Arena& req_arena, int continue_fd) noexcept {
    // Bodies are never chunked here; accepting the header and ignoring it
    // would let a chunked body be read as the next request.
    if (transfer_encoding_) {
        return fail(Error::InvalidContentLength);
    }
    if (content_length_invalid_) {
        return fail(Error::InvalidContentLength);
    }
    // The interim reply goes out before any size check, however much of the
    // body has arrived; HTTP/1.0 clients must not get one.
    if (content_length_ && expect_continue_ && protocol == Protocol::HTTP11) {
        TRY(sendContinue(continue_fd));
    }
    if (!content_length_ || *content_length_ == 0) {
        body_len = 0;
        extra_bytes_ = len > pos;
        return Progress::Done;
    }
    body_len = *content_length_;
    if (!lazy_read_size && body_len > max_body_size) {
        return fail(Error::BodyTooBig);
    }
    const std::size_t read = len - pos;
    if (read > body_len) {
        return fail(Error::InvalidContentLength);
    }
    const std::uint64_t missing = body_len - read;
    if ((lazy_read_size && body_len >= *lazy_read_size) || missing == 0) {
        unread_body = missing;
        body = buffer::Buffer{buf.subspan(pos, read), buffer::Buffer::Type::static_};
        pos = len;
        return Progress::Done;
    }
    const std::size_t spare = buf.size() - len;
    if (missing < spare) {
        // body_len < buf.size() here, so the cast is exact.
        body = buffer::Buffer{buf.subspan(pos, static_cast<std::size_t>(body_len)), buffer::Buffer::Type::static_};
        body_pos = read;
        pos += static_cast<std::size_t>(body_len);
        return Progress::NeedMore;
    }
    if (body_len > SIZE_MAX) {
        return fail(Error::OutOfMemory);
    }
    const buffer::Buffer large = TRY(buffer_pool->arenaAlloc(req_arena, static_cast<std::size_t>(body_len)));
    std::memcpy(large.data.data(), buf.data() + pos, read);
    body = large;
    body_pos = read;
    return Progress::NeedMore;
}

// Reads into the body buffer only up to the body's end: whatever follows stays
// on the socket for the next request.
Result<bool> State::readBody(io::Reader& reader) noexcept {
    const std::span<char> rest[] = {
        body->data.subspan(static_cast<std::size_t>(body_pos), static_cast<std::size_t>(body_len - body_pos))};
    body_pos += TRY(reader.readVec(rest));
    return body_pos == body_len;
}

}  // namespace tarvik::request
