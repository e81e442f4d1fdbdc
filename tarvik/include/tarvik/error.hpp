#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvik {

// Every failure the system reports is one of these values. A function renders
// "error." followed by the name (errorName), as log lines print it.
enum class Error : std::uint8_t {
    // --- memory ---
    OutOfMemory,            // an allocator could not provide the memory asked for

    // --- request parsing (answered with a fixed response) ---
    HeaderTooBig,           // the request head filled the static request buffer unfinished (431)
    BodyTooBig,             // the declared body length is above request.max_body_size (413)
    UnknownMethod,          // the request method is not one the parser knows (400)
    InvalidRequestTarget,   // the request target is malformed (400)
    UnknownProtocol,        // the version is not "HTTP/1.x" (400)
    UnsupportedProtocol,    // an HTTP version other than 1.0 and 1.1 (400)
    InvalidHeaderLine,      // a header line breaks the grammar (400); a line that finds the header store full is dropped, not rejected
    InvalidContentLength,   // Content-Length malformed or conflicting, Transfer-Encoding present, or bytes beyond the body (400)
    TooLarge,               // a fixed-capacity store or buffer cannot take more

    // --- configuration and addresses ---
    InvalidIPAddressFormat, // the configured host is neither an IPv4 nor an IPv6 literal
    NameTooLong,            // a Unix-domain socket path does not fit sockaddr_un
    InvalidRoutePattern,    // a route pattern holds an empty segment (two slashes in a row)

    // --- streams and sockets (errno values map here) ---
    WouldBlock,             // EAGAIN/EWOULDBLOCK on a non-blocking descriptor
    BrokenPipe,             // EPIPE: the peer closed its side
    ConnectionResetByPeer,  // ECONNRESET
    ConnectionClosed,       // the peer ended the stream where more was needed
    EndOfStream,            // a byte reader reached the end of its input
    ReadFailed,             // a byte reader's underlying read failed
    WriteFailed,            // a byte writer's underlying write failed
    Timeout,                // ETIMEDOUT, or a send/receive timeout expired in blocking mode
    AddressInUse,           // EADDRINUSE
    AddressNotAvailable,    // EADDRNOTAVAIL
    AccessDenied,           // EACCES / EPERM
    ProcessFdQuotaExceeded, // EMFILE
    SystemFdQuotaExceeded,  // ENFILE
    SystemResources,        // ENOMEM / ENOBUFS from the kernel
    FileDescriptorInvalid,  // EBADF
    AlreadyExists,          // EEXIST (epoll_ctl ADD of a registered descriptor)
    NotFound,               // ENOENT (no such file; epoll_ctl MOD/DEL of an unregistered one)
    InvalidArgument,        // EINVAL
    ConnectionAborted,      // ECONNABORTED
    ConnectionRefused,      // ECONNREFUSED
    NetworkUnreachable,     // ENETUNREACH / EHOSTUNREACH
    SocketNotConnected,     // ENOTCONN
    Unexpected,             // any errno value without a name of its own

    // --- WebSocket framing ---
    ReservedFlags,            // RSV bits set that no extension allows
    InvalidMessageType,       // a reserved opcode
    UnfragmentedContinuation, // a continuation frame with no message in progress
    NestedFragment,           // a new data frame while a fragmented message is open
    FragmentedControl,        // a control frame without FIN
    LargeControl,             // a control frame with more than 125 payload bytes
    ReasonTooLong,            // a close reason longer than a control frame can carry
    CompressionError,         // inflating a compressed message failed
    CompressionDisabled,      // RSV1 set while compression is off
    Closed,                   // the WebSocket connection is already closed
};

// "error." followed by the error's name.
[[nodiscard]] std::string_view errorName(Error err) noexcept;

// Maps an errno value to its named error (EAGAIN -> WouldBlock, ...).
[[nodiscard]] Error errnoToError(int errnum) noexcept;

// errnoToError(errno).
[[nodiscard]] Error lastError() noexcept;

template <class T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Error err) noexcept { return std::unexpected(err); }

}  // namespace tarvik

template <>
struct fmt::formatter<tarvik::Error> : fmt::formatter<std::string_view> {
    auto format(tarvik::Error err, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tarvik::errorName(err), ctx);
    }
};

// Propagates the error of a Result, else yields its value (GNU statement
// expression; g++ 12's std::expected lacks and_then/transform).
#define TRY(...)                                                  \
    ({                                                            \
        auto&& tarvik_try_result_ = (__VA_ARGS__);                \
        if (!tarvik_try_result_) [[unlikely]] {                   \
            return ::std::unexpected(tarvik_try_result_.error()); \
        }                                                         \
        std::move(tarvik_try_result_).value();                    \
    })
