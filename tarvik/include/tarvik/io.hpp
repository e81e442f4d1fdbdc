#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/uio.h>

#include <tarvik/error.hpp>

namespace tarvik::io {

// A byte writer: an output stream with a buffer and an end index. Bytes are
// written into buffer[end..] and handed on by drain. Implementations override
// drain and may override the other three operations. One thread at a time.
class Writer {
public:
    std::span<char> buffer;  // staging space; bytes [0, end) are buffered
    std::size_t end = 0;

    explicit Writer(std::span<char> buf = {}) noexcept : buffer(buf) {}
    virtual ~Writer() = default;

    // Hands on the buffered bytes, then as much of `data` as it can; returns
    // how many bytes of `data` it took (buffered bytes it handed on leave the
    // buffer). WriteFailed when nothing can be handed on.
    [[nodiscard]] virtual Result<std::size_t> drain(std::span<const std::span<const char>> data) noexcept = 0;
    // Moves up to `limit` bytes of file `fd` from `offset`; by default
    // WriteFailed (the writer cannot send files).
    [[nodiscard]] virtual Result<std::size_t> sendFile(int fd, std::uint64_t offset, std::size_t limit) noexcept;
    // Hands on every buffered byte. WriteFailed.
    [[nodiscard]] virtual Result<void> flush() noexcept;
    // Makes room for `capacity` more bytes, keeping the last `preserve`
    // buffered bytes in the buffer. WriteFailed.
    [[nodiscard]] virtual Result<void> rebase(std::size_t preserve, std::size_t capacity) noexcept;

    // A writable slice of at least `min` bytes at buffer[end..], rebasing
    // first when the room is short. WriteFailed.
    [[nodiscard]] Result<std::span<char>> writableSlice(std::size_t min) noexcept;
    // Marks `n` bytes of the last writable slice as written.
    void advance(std::size_t n) noexcept { end += n; }
    // Buffers or hands on every byte of `bytes`. WriteFailed.
    [[nodiscard]] Result<void> writeAll(std::span<const char> bytes) noexcept;

    [[nodiscard]] std::span<const char> buffered() const noexcept { return buffer.first(end); }
};

// A writer over a fixed caller buffer: what it holds is the result, and it
// fails with WriteFailed once the buffer is full.
class FixedWriter final : public Writer {
public:
    explicit FixedWriter(std::span<char> buf) noexcept : Writer(buf) {}
    [[nodiscard]] Result<std::size_t> drain(std::span<const std::span<const char>> data) noexcept override;
    [[nodiscard]] Result<void> flush() noexcept override { return {}; }
};

// A byte reader: an input stream with a buffer and seek/end indexes; bytes
// [seek, end) of the buffer are read but not yet handed out. A reader without
// a buffer of its own (an empty span) places every byte straight into the
// caller's memory. One thread at a time.
//
// Every operation may move 0 bytes without meaning the end (a non-blocking
// source with nothing ready); the end of the input is EndOfStream. Errors:
// EndOfStream, ReadFailed, and a writer's WriteFailed.
class Reader {
public:
    std::span<char> buffer;
    std::size_t seek = 0;
    std::size_t end = 0;

    explicit Reader(std::span<char> buf = {}) noexcept : buffer(buf) {}
    virtual ~Reader() = default;

    // Moves up to `limit` bytes from the source into `w`; returns the count.
    [[nodiscard]] virtual Result<std::size_t> stream(Writer& w, std::size_t limit) noexcept = 0;
    // Skips up to `limit` bytes; returns the count. By default buffered bytes
    // first, else one stream into scratch memory.
    [[nodiscard]] virtual Result<std::size_t> discard(std::size_t limit) noexcept;
    // Fills the slices of `data` in order; returns the count placed, 0 (without
    // touching the source) when `data` has no room. By default buffered bytes
    // first, else one stream into the first slice with room.
    [[nodiscard]] virtual Result<std::size_t> readVec(std::span<const std::span<char>> data) noexcept;
    // Moves the buffered bytes to the buffer's start so that `capacity` bytes
    // fit behind seek. ReadFailed when the buffer is smaller than `capacity`.
    [[nodiscard]] virtual Result<void> rebase(std::size_t capacity) noexcept;

    [[nodiscard]] std::span<const char> buffered() const noexcept { return buffer.subspan(seek, end - seek); }

protected:
    Reader(const Reader&) = default;
    Reader& operator=(const Reader&) = default;
};

// A reader over a connected socket with no buffer of its own: one vectored
// read lands straight in the caller's memory. A read that would block moves 0
// bytes (the descriptor is non-blocking on the loop thread); the peer's end is
// EndOfStream; any other failure is ReadFailed, with the socket's own error
// kept for socketError(). The socket is borrowed, not owned.
class SocketReader final : public Reader {
public:
    explicit SocketReader(int fd) noexcept : fd_(fd) {}

    [[nodiscard]] Result<std::size_t> stream(Writer& w, std::size_t limit) noexcept override;
    [[nodiscard]] Result<std::size_t> readVec(std::span<const std::span<char>> data) noexcept override;

    // The socket error of the last failed read, if any.
    [[nodiscard]] std::optional<Error> socketError() const noexcept { return socket_error_; }

private:
    [[nodiscard]] Result<std::size_t> readInto(std::span<const std::span<char>> data) noexcept;

    int fd_;
    std::optional<Error> socket_error_;
};

// Drops the first `n` bytes of `ranges` (and the empty ranges before the next
// byte) from its front, shortening the first range left.
void advanceRanges(std::span<iovec>& ranges, std::size_t n) noexcept;

// Sends every byte of `ranges` on connected socket `socket` (sendmsg with
// MSG_NOSIGNAL and `flags`), retrying on EINTR. `ranges` is advanced in
// place: after a failure it holds the bytes not sent. Errors: the socket's own
// (WouldBlock when a non-blocking socket is full, BrokenPipe, ...). Any thread
// that owns the socket.
[[nodiscard]] Result<void> sendAll(int socket, std::span<iovec>& ranges, int flags = 0) noexcept;
// sendAll over one range.
[[nodiscard]] Result<void> sendAll(int socket, std::span<const char> bytes, int flags = 0) noexcept;
// Writes every byte of `bytes` to `fd` (write(2), for descriptors that are
// not sockets, such as stderr), retrying on EINTR. Errors: the descriptor's own.
[[nodiscard]] Result<void> writeAll(int fd, std::span<const char> bytes) noexcept;

}  // namespace tarvik::io
