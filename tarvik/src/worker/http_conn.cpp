#include <tarvik/worker/http_conn.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

#include <tarvik/assert.hpp>
#include <tarvik/io.hpp>
#include <tarvik/worker/epoll.hpp>

namespace tarvik::worker {

namespace {

// Gathers small writes in a stack buffer and sends large ones, together with
// what is buffered, in one vectored send.
class SocketWriter {
public:
    explicit SocketWriter(int fd) noexcept : fd_(fd) {}

    // Offers `ranges` (as many as one send takes) and gives how many of their
    // bytes were accepted: all of them when they fit the buffer, else what a
    // send carried past the buffered bytes (possibly 0). Errors: the socket
    // error (WouldBlock included).
    [[nodiscard]] Result<std::size_t> writeVec(std::span<const iovec> ranges) noexcept {
        ranges = ranges.first(std::min(ranges.size(), kMaxRanges));
        std::size_t offered = 0;
        for (const iovec& r : ranges) {
            offered += r.iov_len;
        }
        if (offered <= sizeof(buf_) - end_) {
            for (const iovec& r : ranges) {
                if (r.iov_len > 0) {
                    std::memcpy(buf_ + end_, r.iov_base, r.iov_len);
                    end_ += r.iov_len;
                }
            }
            return offered;
        }
        iovec iov[kMaxRanges + 1];
        std::size_t count = 0;
        if (end_ > 0) {
            iov[count++] = iovec{buf_, end_};
        }
        for (const iovec& r : ranges) {
            iov[count++] = r;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const std::size_t sent = TRY(send(msg));
        if (sent < end_) {
            consume(sent);
            return 0;
        }
        const std::size_t buffered = end_;
        end_ = 0;
        return sent - buffered;
    }

    // Sends the buffered bytes until none are left. Errors: the socket error.
    [[nodiscard]] Result<void> flush() noexcept {
        while (end_ > 0) {
            iovec iov{buf_, end_};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            consume(TRY(send(msg)));
        }
        return {};
    }

private:
    static constexpr std::size_t kMaxRanges = 16;

    [[nodiscard]] Result<std::size_t> send(const msghdr& msg) noexcept {
        for (;;) {
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return fail(lastError());
            }
        }
    }

    void consume(std::size_t n) noexcept {
        std::memmove(buf_, buf_ + n, end_ - n);
        end_ -= n;
    }

    int fd_;
    std::size_t end_ = 0;
    std::byte buf_[HTTPConn::kWriteBufferSize];
};

// Bytes of one name/value store of `capacity` entries (names, values and
// one-byte hashes in one block), with room to align it.
template <class Value>
constexpr std::size_t storeBytes(std::uint64_t capacity) noexcept {
    return static_cast<std::size_t>(capacity) * (sizeof(std::string_view) + sizeof(Value) + 1) + alignof(Value);
}

// What the parser and response states take from the connection arena at
// init: the static request buffer, the query, form, multipart, header and
// parameter stores, and the response's header store. Only a sizing hint: a
// short estimate costs another block, never correctness.
std::size_t stateBytes(const config::Config& config) noexcept {
    using request::State;
    const config::Config::Request& req = config.request;
    const std::uint64_t buffer = req.buffer_size.value_or(State::kDefaultBufferSize);
    const std::uint64_t counts[] = {
        req.max_query_count.value_or(State::kDefaultMaxQueryCount),
        req.max_form_count.value_or(State::kDefaultMaxFormCount),
        req.max_header_count.value_or(State::kDefaultMaxHeaderCount),
        config.response.max_header_count.value_or(response::State::kDefaultMaxHeaderCount),
        req.max_multiform_count.value_or(State::kDefaultMaxMultiformCount),
        req.max_param_count.value_or(State::kDefaultMaxParamCount),
    };
    // Configured sizes too large to add up get no reservation at all.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    for (std::uint64_t n : counts) {
        if (n > kLimit) {
            return 0;
        }
    }
    if (buffer > kLimit) {
        return 0;
    }
    return static_cast<std::size_t>(buffer) + storeBytes<std::string_view>(counts[0]) +
           storeBytes<std::string_view>(counts[1]) + storeBytes<std::string_view>(counts[2]) +
           storeBytes<std::string_view>(counts[3]) + storeBytes<key_value::MultiForm>(counts[4]) +
           2 * sizeof(std::string_view) * static_cast<std::size_t>(counts[5]) + alignof(std::string_view);
}

}  // namespace

Result<void> HTTPConn::init(buffer::Pool& pool, const config::Config& config) noexcept {
    // Everything the states take, in one block: grown piece by piece, the
    // arena would add blocks of doubling size and leave most of the last one
    // unused for the life of the record (16 KiB for 7 KiB by default).
    if (const std::size_t reserve = stateBytes(config); reserve > 0) {
        if (conn_arena.tryAllocate(reserve, alignof(std::max_align_t)) != nullptr) {
            conn_arena.reset(conn_arena.capacity());  // kept, empty, for the inits below
        }
    }
    if (auto res = req_state.init(conn_arena, pool, config.request); !res) {
        conn_arena.release();
        return res;
    }
    if (auto res = res_state.init(conn_arena, config.response); !res) {
        req_state.deinit();
        conn_arena.release();
        return res;
    }
    return {};
}

void HTTPConn::deinit() noexcept {
    req_state.deinit();
    req_arena.release();
    conn_arena.release();
}

Result<void> HTTPConn::requestDone(std::size_t retain_allocated_bytes, bool revert_blocking) noexcept {
    req_state.reset();
    res_state.reset();
    req_arena.reset(retain_allocated_bytes);
    if (revert_blocking) {
        return nonblockingMode();
    }
    return {};
}

Result<void> HTTPConn::blockingMode() noexcept {
    if (_io_mode == IOMode::blocking) {
        return {};
    }
    const timeval send_timeout{.tv_sec = kBlockingSendTimeout.count(), .tv_usec = 0};
    if (::setsockopt(stream, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout)) != 0) {
        return fail(lastError());
    }
    if (::fcntl(stream, F_SETFL, static_cast<int>(socket_flags) & ~O_NONBLOCK) != 0) {
        return fail(lastError());
    }
    _io_mode = IOMode::blocking;
    return {};
}

Result<void> HTTPConn::nonblockingMode() noexcept {
    if (_io_mode == IOMode::nonblocking) {
        return {};
    }
    if (::fcntl(stream, F_SETFL, static_cast<int>(socket_flags)) != 0) {
        return fail(lastError());
    }
    _io_mode = IOMode::nonblocking;
    return {};
}

Result<int> HTTPConn::disown() noexcept {
    // All under `_mut`, and the mark set before the lock is let go: the new
    // owner may close the socket as soon as it has it, and the loop's next
    // accept may get the same number. The loop takes the socket of an owned
    // connection out of its set only while the record is unmarked
    // (dropOwnedInterest), and the worker's own hand-over skips marked ones.
    std::scoped_lock lock(_mut);
    TARVIK_ASSERT(stream >= 0);
    if (!read_dropped && event_set != nullptr) {
        TRY(event_set->unmonitorRead(stream));
    }
    read_dropped = true;
    handover = Handover::disown();
    return std::exchange(stream, -1);
}

Result<void> HTTPConn::writeAll(std::span<const std::byte> bytes) noexcept {
    iovec one[] = {{const_cast<std::byte*>(bytes.data()), bytes.size()}};
    std::span<iovec> left(one);
    for (;;) {
        auto sent = io::sendAll(stream, left);
        if (sent || sent.error() != Error::WouldBlock) {
            return sent;
        }
        // Would-block in blocking mode is the send timeout running out.
        if (_io_mode == IOMode::blocking) {
            return fail(Error::Timeout);
        }
        TRY(blockingMode());
    }
}

Result<void> HTTPConn::writeAllIOVec(std::span<iovec> ranges) noexcept {
    SocketWriter writer(stream);
    // A socket error other than would-block ends the write; would-block
    // switches to blocking mode once, after which it means the send timed out.
    auto recover = [this](Error err) -> Result<void> {
        if (err != Error::WouldBlock) {
            return fail(Error::WriteFailed);
        }
        if (_io_mode == IOMode::blocking) {
            return fail(Error::Timeout);
        }
        return blockingMode();
    };

    io::advanceRanges(ranges, 0);
    while (!ranges.empty()) {
        auto accepted = writer.writeVec(ranges);
        if (!accepted) {
            TRY(recover(accepted.error()));
            continue;
        }
        io::advanceRanges(ranges, *accepted);
    }
    for (;;) {
        auto flushed = writer.flush();
        if (flushed) {
            return {};
        }
        TRY(recover(flushed.error()));
    }
}

}  // namespace tarvik::worker
