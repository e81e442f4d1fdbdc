#pragma once

// A frame reader fed from a real socket the way the dispatch feeds it: one
// fill per readable event, then every complete message, `done` after each.
// Shared by the fuzz targets and their corpus replay tests.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <websocket/proto.hpp>

namespace tarvik::websocket::fuzz {

#define TARVIK_WS_FUZZ_CHECK(cond)                                                       \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "fuzz check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

struct Got {
    proto::Message::Type type;
    std::string data;
    bool operator==(const Got&) const = default;
};

// Everything a run produced: the messages in order, then the error if any.
struct Outcome {
    std::vector<Got> messages;
    std::optional<Error> error;
    bool operator==(const Outcome&) const = default;
};

inline bool within(std::span<const std::byte> outer, std::span<const std::byte> inner) {
    return inner.empty() ||
           (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

class ReaderHarness {
public:
    // `static_size` bytes of static buffer (its own allocation, so a read past
    // it is caught), messages up to `max` bytes, large buffers pooled when
    // `pool_size` is not 0.
    ReaderHarness(std::size_t static_size, std::size_t max, bool compression, std::size_t pool_size = 0)
        : static_buf_(static_size) {
        int fds[2];
        TARVIK_WS_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        ours_ = fds[0];
        peer_ = fds[1];
        const buffer::Config cfg{
            .count = static_cast<std::uint16_t>(pool_size == 0 ? 0 : 2), .size = pool_size, .max = max};
        TARVIK_WS_FUZZ_CHECK(provider_.init(std::pmr::new_delete_resource(), cfg).has_value());
        std::optional<Compression> comp;
        if (compression) {
            comp.emplace();
        }
        reader_.emplace(std::span<std::byte>(static_buf_), provider_, comp);
    }
    ReaderHarness(const ReaderHarness&) = delete;
    ReaderHarness& operator=(const ReaderHarness&) = delete;
    ~ReaderHarness() {
        reader_.reset();
        provider_.deinit();
        ::close(ours_);
        ::close(peer_);
    }

    // Sends `chunk` (as much as the socket takes at a time) and serves every
    // readable event it causes. False once the reader has failed.
    bool feed(std::span<const std::byte> chunk) {
        if (out_.error) {
            return false;  // after an error the reader is only torn down
        }
        while (!chunk.empty()) {
            const ssize_t n = ::send(peer_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            TARVIK_WS_FUZZ_CHECK(n > 0);
            chunk = chunk.subspan(static_cast<std::size_t>(n));
            if (!drain()) {
                return false;
            }
        }
        return true;
    }

    const Outcome& outcome() const { return out_; }
    proto::Reader& reader() { return *reader_; }

private:
    bool drain() {
        for (;;) {
            int pending = 0;
            TARVIK_WS_FUZZ_CHECK(::ioctl(ours_, FIONREAD, &pending) == 0);
            if (pending == 0) {
                return true;
            }
            if (!serveOnce()) {
                return false;
            }
        }
    }

    void checkInvariants() {
        proto::Reader& r = *reader_;
        TARVIK_WS_FUZZ_CHECK(r.start <= r.pos && r.pos <= r.buf.data.size());
    }

    bool serveOnce() {
        proto::Reader& r = *reader_;
        auto filled = r.fill(ours_);
        if (!filled) {
            out_.error = filled.error();
            return false;
        }
        checkInvariants();
        for (;;) {
            auto next = r.read();
            if (!next) {
                out_.error = next.error();
                return false;
            }
            checkInvariants();
            if (!*next) {
                // The next fill needs room.
                TARVIK_WS_FUZZ_CHECK(r.pos < r.buf.data.size());
                return true;
            }
            const proto::Message& msg = (*next)->message;
            // The bytes lie in the read buffer, the fragment or the inflated output.
            const bool in_buf = within(r.buf.data, msg.data);
            const bool in_fragment = r.fragment && within(r.fragment->buf, msg.data);
            const bool in_inflated = r.decompress_writer && within(r.decompress_writer->written(), msg.data);
            TARVIK_WS_FUZZ_CHECK(in_buf || in_fragment || in_inflated);
            TARVIK_WS_FUZZ_CHECK(msg.data.size() <= r.large_buffer_provider->max_buffer_size);
            const bool control = msg.type == proto::Message::Type::close || msg.type == proto::Message::Type::ping ||
                                 msg.type == proto::Message::Type::pong;
            // A control payload is echoed in a pong: it must fit the short length form.
            TARVIK_WS_FUZZ_CHECK(!control || msg.data.size() <= 125);
            out_.messages.push_back(
                {msg.type, std::string(reinterpret_cast<const char*>(msg.data.data()), msg.data.size())});
            const bool more = (*next)->more;
            r.done(msg.type);
            checkInvariants();
            if (!more) {
                TARVIK_WS_FUZZ_CHECK(r.pos == 0 && r.start == 0);
                return true;
            }
        }
    }

    std::vector<std::byte> static_buf_;
    buffer::Provider provider_;
    std::optional<proto::Reader> reader_;
    int ours_ = -1;
    int peer_ = -1;
    Outcome out_;
};

// A small deterministic generator for split points and choices.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

inline void printOutcome(const char* what, const Outcome& o) {
    std::fprintf(stderr, "%s: %zu messages, error %s\n", what, o.messages.size(),
                 o.error ? std::string(errorName(*o.error)).c_str() : "none");
}

}  // namespace tarvik::websocket::fuzz
