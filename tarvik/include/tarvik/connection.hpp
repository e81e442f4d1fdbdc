#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik::connection {

// The socket of one HTTP connection as a request and its response use it: the
// switch to blocking mode before a body left on the socket is read, and the
// writes that send the response. The HTTP worker's connection record
// (worker::HTTPConn) implements it and keeps track of the socket's mode, so
// the request and the response reach their connection through this alone.
// Used by the thread that runs the request.
class Stream {
public:
    // Puts the socket into blocking mode; nothing when it already is.
    // Errors: the switch's socket error (the mode is then unchanged).
    [[nodiscard]] virtual Result<void> blockingMode() noexcept = 0;

    // Writes every byte. Errors: the socket's (BrokenPipe,
    // ConnectionResetByPeer, Timeout, ...).
    [[nodiscard]] virtual Result<void> writeAll(std::span<const std::byte> bytes) noexcept = 0;
    [[nodiscard]] Result<void> writeAll(std::string_view bytes) noexcept {
        return writeAll(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    }

    // Writes the ranges in order, as if concatenated, advancing them in place
    // as bytes go out. Errors: as for writeAll, or WriteFailed.
    [[nodiscard]] virtual Result<void> writeAllIOVec(std::span<iovec> ranges) noexcept = 0;

protected:
    Stream() noexcept = default;
    Stream(const Stream&) = default;
    Stream& operator=(const Stream&) = default;
    ~Stream() = default;
};

}  // namespace tarvik::connection
