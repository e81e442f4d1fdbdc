#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <websocket/proto.hpp>

namespace tarvik::websocket::server {

// The writing side of a WebSocket connection: frames go out whole under the
// write `lock`, from whichever pool thread runs the connection's dispatch or
// closes it, and the socket is closed once, by whoever asks first (a pool
// thread, or the HTTP worker's loop thread at shutdown). Writes after the
// close fail with Closed rather than reach a descriptor number that may belong
// to someone else by then, and so do writes after one that failed with part
// of its frame sent (close then sends no close frame).
//
// The connection does not own `stream` until it closes it: the record that
// holds the connection was handed the descriptor by the HTTP worker. `started`
// and the `Compression` record are part of the connection's shape; nothing in
// this server reads `started` or creates a compression record (the manager
// only gives one back if it is there).
class Conn {
public:
    // A connection's compression state for writing.
    struct Compression {
        std::pmr::memory_resource* allocator = nullptr;
        bool retain_writer = true;
        std::uint64_t write_treshold = 0;  // from the key `compression_write_treshold`
        std::pmr::vector<std::byte> writer;
    };

    struct CloseOpts {
        std::uint16_t code = 1000;
        std::string_view reason;
    };

    Conn(int fd, const config::SocketAddress& peer) noexcept : stream(fd), address(peer) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One frame: header and payload in one vectored write, the payload
    // uncopied. Closed after the close or a torn write; the socket error
    // otherwise.
    [[nodiscard]] Result<void> writeFrame(proto::OpCode op, std::span<const std::byte> payload) noexcept;
    // Complete frame bytes, written as they are. Errors as writeFrame.
    [[nodiscard]] Result<void> writeFramed(std::span<const std::byte> frame) noexcept;
    // Every byte of `ranges` (which it consumes), continuing a partial write
    // where it stopped. Errors as writeFrame.
    [[nodiscard]] Result<void> writeAllIOVec(std::span<iovec> ranges) noexcept;
    // Sends a close frame (code, reason) unless already closed, then closes
    // the socket whatever happened. ReasonTooLong above 123 bytes (nothing
    // sent); the write error otherwise.
    [[nodiscard]] Result<void> close(CloseOpts opts) noexcept;
    // close with code 1000 and no reason.
    [[nodiscard]] Result<void> close() noexcept { return close(CloseOpts{}); }
    [[nodiscard]] bool isClosed() const noexcept { return _closed.load(std::memory_order_acquire); }
    // Closes the descriptor if no one has yet; waits for a write in progress.
    void closeSocket() noexcept;

    std::atomic<bool> _closed{false};  // set once, by the first closeSocket
    std::uint32_t started = 0;
    int stream;
    config::SocketAddress address;
    std::mutex lock;  // guards: writes to stream; taken after the record's cleanup
    Compression* compression = nullptr;

private:
    // Sends every byte of `ranges` (io::sendAll); the caller holds `lock`.
    [[nodiscard]] Result<void> sendAllLocked(std::span<iovec> ranges) noexcept;

    bool torn_ = false;  // guarded by lock: a write failed with part of its frame sent
};

}  // namespace tarvik::websocket::server
