#pragma once

// One fuzz input through the request parser and the target splitter, shared by
// the libFuzzer target and the corpus replay test.
//
// Byte 0 chooses the run: bits 0-3 the piece size of the fragmented feed
// (0 = one byte at a time), bit 4 lazy body reading from 32 bytes, bit 5 a
// 128-byte request buffer, bit 6 stores of two entries, bit 7 a body limit of
// 64 bytes. The rest is the byte stream from the peer. The input is parsed
// twice, in one piece and fragmented, and both runs must agree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <tarvik/request.hpp>
#include <tarvik/url.hpp>

#include "../tests/support/chunk_reader.hpp"

namespace tarvik::fuzz {

#define TARVIK_FUZZ_CHECK(cond)                                                  \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "fuzz check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

struct Run {
    bool error = false;
    Error err = Error::Unexpected;
    bool done = false;
    std::optional<Method> method;
    std::string method_string, url, body;
    std::optional<Protocol> protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t body_len = 0;
};

inline bool inside(std::span<const char> buf, std::string_view v) {
    return v.empty() || (v.data() >= buf.data() && v.data() + v.size() <= buf.data() + buf.size());
}

// Checks what a finished run left in the state and copies it out.
inline Run capture(request::State& s, Result<bool> last, bool lazy) {
    Run r;
    TARVIK_FUZZ_CHECK(s.pos <= s.buf.size() && s.len <= s.buf.size());
    if (!last) {
        r.error = true;
        r.err = last.error();
        return r;
    }
    r.done = *last;
    r.method = s.method;
    r.protocol = s.protocol;
    if (s.method_string) {
        TARVIK_FUZZ_CHECK(s.method == Method::OTHER && inside(s.buf, *s.method_string));
        r.method_string = *s.method_string;
    }
    if (s.url) {
        TARVIK_FUZZ_CHECK(inside(s.buf, *s.url) && url::Url::isValid(*s.url));
        r.url = *s.url;
        const url::Url u = url::Url::parse(*s.url);
        TARVIK_FUZZ_CHECK(u.path.size() + (u.path.size() < u.raw.size() ? 1 + u.query.size() : 0) == u.raw.size());
    }
    for (std::size_t i = 0; i < s.headers.len; ++i) {
        const std::string_view k = s.headers.keys[i], v = s.headers.values[i];
        TARVIK_FUZZ_CHECK(inside(s.buf, k) && inside(s.buf, v));
        for (char c : k) {
            TARVIK_FUZZ_CHECK(!(c >= 'A' && c <= 'Z') && c != ':' && c != ' ');
        }
        for (char c : v) {
            TARVIK_FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
        }
        r.headers.emplace_back(k, v);
    }
    r.body_len = s.body_len;
    if (r.done) {
        TARVIK_FUZZ_CHECK(s.method && s.url && s.protocol);
        if (s.body) {
            // What a handler reads through the request record.
            request::Request req = request::Request::fromState(nullptr, s, -1, {});
            (void)req.canKeepAlive();
            if (!lazy || s.unread_body == 0) {
                TARVIK_FUZZ_CHECK(s.unread_body == 0);
                auto reader = req.reader(0);
                TARVIK_FUZZ_CHECK(reader.has_value());
                char piece[7];
                for (;;) {
                    const std::size_t n = reader->read(piece).value();
                    if (n == 0) {
                        break;
                    }
                    r.body.append(piece, n);
                }
                TARVIK_FUZZ_CHECK(r.body.size() == s.body_len);
            }
        }
    }
    return r;
}

inline Run parseAll(request::State& s, Arena& req_arena, testing::ChunkReader& reader, bool lazy) {
    for (;;) {
        const Result<bool> r = s.parse(reader, req_arena, -1);
        if (!r || *r || reader.exhausted()) {
            return capture(s, r, lazy);
        }
    }
}

inline bool same(const Run& a, const Run& b, bool lazy) {
    if (a.error != b.error || a.done != b.done || (a.error && a.err != b.err)) {
        return false;
    }
    if (a.error) {
        return true;
    }
    return a.method == b.method && a.method_string == b.method_string && a.url == b.url && a.protocol == b.protocol &&
           a.headers == b.headers && a.body_len == b.body_len && (lazy || a.body == b.body);
}

inline int requestOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const url::Url u = url::Url::parse(input);
    TARVIK_FUZZ_CHECK(u.raw == input && input.starts_with(u.path));
    if (u.path.size() < input.size()) {
        TARVIK_FUZZ_CHECK(input[u.path.size()] == '?' && input.ends_with(u.query));
    }

    const bool lazy = (mode & 0x10) != 0;
    config::Config::Request cfg;
    if (lazy) {
        cfg.lazy_read_size = 32;
    }
    if (mode & 0x20) {
        cfg.buffer_size = 128;
    }
    if (mode & 0x40) {
        cfg.max_header_count = 2;
    }
    if (mode & 0x80) {
        cfg.max_body_size = 64;
    }
    buffer::Pool pool;
    TARVIK_FUZZ_CHECK(pool.init(std::pmr::new_delete_resource(), 1, 256).has_value());
    Arena conn_arena, req_arena;
    request::State state;
    TARVIK_FUZZ_CHECK(state.init(conn_arena, pool, cfg).has_value());

    testing::ChunkReader whole({input});
    const Run one = parseAll(state, req_arena, whole, lazy);
    // A second request from what is left over exercises reset.
    if (one.done) {
        state.reset();
        req_arena.reset(0);
        (void)parseAll(state, req_arena, whole, lazy);
    }
    state.reset();
    req_arena.reset(0);

    const std::size_t piece = (mode & 0x0f) == 0 ? 1 : (mode & 0x0f);
    testing::ChunkReader fragmented(testing::ChunkReader::pieces(input, piece));
    const Run two = parseAll(state, req_arena, fragmented, lazy);
    state.deinit();
    TARVIK_FUZZ_CHECK(pool.available() == pool.count());

    // Bytes beyond a body in the read that brought its head fail the request;
    // fragmented, the body may arrive alone and complete it.
    const bool beyond_body = one.error && one.err == Error::InvalidContentLength && two.done;
    // A method outside the eight must show its blank within the first read
    // of at least 8 bytes; fed in small pieces it is refused instead.
    const bool split_method = two.error && two.err == Error::UnknownMethod && piece < input.size() &&
                              input.find(' ') != std::string_view::npos && input.find(' ') + 1 > 8;
    if (!beyond_body && !split_method && !same(one, two, lazy)) {
        std::fprintf(stderr, "whole: error=%d err=%s done=%d; fragmented: error=%d err=%s done=%d\n", one.error,
                     std::string(errorName(one.err)).c_str(), one.done, two.error,
                     std::string(errorName(two.err)).c_str(), two.done);
        TARVIK_FUZZ_CHECK(!"whole and fragmented feeds disagree");
    }
    return 0;
}

}  // namespace tarvik::fuzz
