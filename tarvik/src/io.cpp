/*
 * Writer collects bytes in buffer up to end and calls the subclass's drain to hand them on; flush,
 * rebase, writableSlice and writeAll are built on drain. FixedWriter's drain takes no bytes, so
 * its buffer is the final destination. Reader serves the bytes between seek and end before reading
 * its stream, and SocketReader reads with readv, reporting EAGAIN as 0 bytes. sendAll and writeAll
 * push iovec ranges out with sendmsg or writev until every byte has gone.
 */
#include <tarvik/io.hpp>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarvik::io {

// --- Writer ---

Result<std::size_t> Writer::sendFile(int, std::uint64_t, std::size_t) noexcept { return fail(Error::WriteFailed); }

// Each drain is expected to hand on buffered bytes and lower end; any drain error stops the flush.
Result<void> Writer::flush() noexcept {
    while (end > 0) {
        TRY(drain({}));
    }
    return {};
}

Result<void> Writer::rebase(std::size_t preserve, std::size_t capacity) noexcept {
    // preserve counts the trailing buffered bytes to keep, and those bytes plus the wanted free
    // space must fit in the buffer at all.
    if (preserve > end || preserve + capacity > buffer.size()) {
        return fail(Error::WriteFailed);
    }
    // Example: a buffer of 100 with end 90, preserve 10 and capacity 30 sets end to 80 and drains.
    // If drain empties the buffer, the 10 kept bytes move to offset 0 and end becomes 10, leaving
    // 90 bytes free.
    while (buffer.size() - end < capacity) {
        // Hand on everything but the bytes to keep, then slide those down.
        const std::size_t before = end;
        const std::size_t keep_from = end - preserve;
        end = keep_from;
        TRY(drain({}));
        std::memmove(buffer.data() + end, buffer.data() + keep_from, preserve);
        end += preserve;
        // If end is unchanged, drain handed nothing on, and looping again would never make room.
        if (end == before) {
            return fail(Error::WriteFailed);
        }
    }
    return {};
}

Result<std::span<char>> Writer::writableSlice(std::size_t min) noexcept {
    // rebase with preserve 0 keeps nothing back, so all buffered data may be handed on.
    if (buffer.size() - end < min) {
        TRY(rebase(0, min));
    }
    return buffer.subspan(end);
}

Result<void> Writer::writeAll(std::span<const char> bytes) noexcept {
    while (!bytes.empty()) {
        const std::size_t room = buffer.size() - end;
        if (room >= bytes.size()) {
            std::memcpy(buffer.data() + end, bytes.data(), bytes.size());
            end += bytes.size();
            return {};
        }
        // When there is not enough room, the bytes are offered to drain directly and whatever it
        // takes is skipped. The remainder loops back and may then fit in the buffer.
        const std::span<const char> one[] = {bytes};
        const std::size_t taken = TRY(drain(one));
        bytes = bytes.subspan(taken);
    }
    return {};
}

Result<std::size_t> FixedWriter::drain(std::span<const std::span<const char>> data) noexcept {
    // Nothing can be handed on: the buffer is the destination.
    const bool has_data = std::any_of(data.begin(), data.end(), [](auto s) { return !s.empty(); });
    // Any pending or offered byte means failure; only a drain with nothing to hand on returns 0,
    // which lets flush finish.
    if (has_data || end > 0) {
        return fail(Error::WriteFailed);
    }
    return 0;
}

// --- Reader ---

Result<std::size_t> Reader::discard(std::size_t limit) noexcept {
    // Buffered bytes are skipped first. Only when none are left is the stream read into a scratch
    // sink, so one call discards at most 512 bytes.
    if (seek < end) {
        const std::size_t n = std::min(limit, end - seek);
        seek += n;
        return n;
    }
    std::array<char, 512> scratch;
    FixedWriter sink(std::span<char>(scratch).first(std::min(limit, scratch.size())));
    return stream(sink, sink.buffer.size());
}

Result<std::size_t> Reader::readVec(std::span<const std::span<char>> data) noexcept {
    if (seek < end) {
        std::size_t n = 0;
        for (auto slice : data) {
            // Buffered bytes are copied across the slices in order until the buffer runs out; this
            // path never reads the stream, even if slices still have room.
            const std::size_t take = std::min(slice.size(), end - seek);
            std::memcpy(slice.data(), buffer.data() + seek, take);
            seek += take;
            n += take;
            if (seek == end) {
                break;
            }
        }
        return n;
    }
    // Only the first non-empty slice is filled from the stream.
    for (auto slice : data) {
        if (!slice.empty()) {
            FixedWriter into(slice);
            return stream(into, slice.size());
        }
    }
    return 0;
}

Result<void> Reader::rebase(std::size_t capacity) noexcept {
    if (buffer.size() < capacity) {
        return fail(Error::ReadFailed);
    }
    // Unread bytes slide to the front only when the tail lacks room. For example, size 64, seek
    // 40, end 50 and capacity 32 move 10 bytes to offset 0, making seek 0 and end 10.
    if (buffer.size() - seek < capacity) {
        std::memmove(buffer.data(), buffer.data() + seek, end - seek);
        end -= seek;
        seek = 0;
    }
    return {};
}

// --- SocketReader ---

Result<std::size_t> SocketReader::readInto(std::span<const std::span<char>> data) noexcept {
    std::array<iovec, 8> iov;
    std::size_t count = 0;
    for (auto slice : data) {
        if (slice.empty()) {
            continue;
        }
        // At most 8 slices go into one readv, and the rest are left for a later call.
        if (count == iov.size()) {
            break;
        }
        iov[count++] = iovec{slice.data(), slice.size()};
    }
    if (count == 0) {
        return 0;
    }
    for (;;) {
        const ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(count));
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            // A readv result of 0 means the peer has closed its side.
            return fail(Error::EndOfStream);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;  // nothing has arrived yet
        }
        // The underlying system error is kept in socket_error_, while callers see ReadFailed.
        socket_error_ = lastError();
        return fail(Error::ReadFailed);
    }
}

Result<std::size_t> SocketReader::readVec(std::span<const std::span<char>> data) noexcept { return readInto(data); }

Result<std::size_t> SocketReader::stream(Writer& w, std::size_t limit) noexcept {
    if (limit == 0) {
        return 0;
    }
    // Asks for at least one free byte, reads straight into the writer's buffer, and commits what
    // arrived; a result of 0 means nothing was ready.
    auto slice = TRY(w.writableSlice(1));
    const std::span<char> one[] = {slice.first(std::min(limit, slice.size()))};
    const std::size_t n = TRY(readInto(one));
    w.advance(n);
    return n;
}

// --- send-all ---

void advanceRanges(std::span<iovec>& ranges, std::size_t n) noexcept {
    // Whole ranges covered by n are dropped, then the first partly sent range is trimmed. For
    // example, lengths 3 and 5 with n 4 leave one range of length 4 starting one byte in.
    while (!ranges.empty() && n >= ranges.front().iov_len) {
        n -= ranges.front().iov_len;
        ranges = ranges.subspan(1);
    }
    if (!ranges.empty()) {
        ranges.front().iov_base = static_cast<char*>(ranges.front().iov_base) + n;
        ranges.front().iov_len -= n;
    }
}

namespace {

// Calls `put` (one sendmsg or writev over the ranges left) until every range
// is out, retrying on EINTR.
template <class Put>
[[nodiscard]] Result<void> putAll(std::span<iovec>& ranges, Put put) noexcept {
    // Advancing by 0 drops leading empty ranges, so an input of only empty ranges makes no system
    // call.
    advanceRanges(ranges, 0);
    while (!ranges.empty()) {
        const ssize_t n = put(ranges);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(lastError());
        }
        advanceRanges(ranges, static_cast<std::size_t>(n));
    }
    return {};
}

// An iovec over `bytes`; the system calls take non-const pointers but only read.
[[nodiscard]] iovec rangeOf(std::span<const char> bytes) noexcept {
    return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<void> sendAll(int socket, std::span<iovec>& ranges, int flags) noexcept {
    return putAll(ranges, [socket, flags](std::span<iovec> left) {
        msghdr msg{};
        msg.msg_iov = left.data();
        msg.msg_iovlen = left.size();
        // With MSG_NOSIGNAL, sending to a closed peer fails with EPIPE instead of raising SIGPIPE.
        return ::sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
    });
}

Result<void> sendAll(int socket, std::span<const char> bytes, int flags) noexcept {
    iovec one[] = {rangeOf(bytes)};
    std::span<iovec> ranges(one);
    return sendAll(socket, ranges, flags);
}

Result<void> writeAll(int fd, std::span<const char> bytes) noexcept {
    iovec one[] = {rangeOf(bytes)};
    std::span<iovec> ranges(one);
    return putAll(ranges, [fd](std::span<iovec> left) {
        // writev rejects more than IOV_MAX ranges, so the count is capped and the remaining ranges
        // go out in later rounds.
        return ::writev(fd, left.data(), static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX)));
    });
}

}  // namespace tarvik::io
