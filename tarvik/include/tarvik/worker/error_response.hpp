#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tarvik/error.hpp>

namespace tarvik::worker {

class HTTPConn;

namespace detail {

// "HTTP/1.1 <status> \r\nConnection: Close\r\nContent-Length: <len>\r\n\r\n<body>",
// rendered when the program is built. The body length has two digits.
template <std::size_t N>
struct FixedErrorResponse {
    static constexpr std::size_t kHeadLen = 56;
    static constexpr std::size_t kBodyLen = N - 1;
    static_assert(kBodyLen >= 10 && kBodyLen <= 99, "Content-Length is written with two digits");

    char bytes[kHeadLen + kBodyLen]{};

    consteval FixedErrorResponse(unsigned status, const char (&body)[N]) {
        std::size_t i = 0;
        auto put = [&](std::string_view s) {
            for (char c : s) {
                bytes[i++] = c;
            }
        };
        auto digit = [](std::size_t d) { return static_cast<char>('0' + d); };
        put("HTTP/1.1 ");
        const char code[] = {digit(status / 100), digit(status / 10 % 10), digit(status % 10), '\0'};
        put(code);
        put(" \r\nConnection: Close\r\nContent-Length: ");
        const char len[] = {digit(kBodyLen / 10), digit(kBodyLen % 10), '\0'};
        put(len);
        put("\r\n\r\n");
        put(std::string_view(body, kBodyLen));
    }

    [[nodiscard]] constexpr std::string_view view() const noexcept { return {bytes, sizeof(bytes)}; }
};

inline constexpr FixedErrorResponse kHeaderTooBig(431, "Request header is too big");
inline constexpr FixedErrorResponse kBodyTooBig(413, "Request body is too big");
inline constexpr FixedErrorResponse kInvalidRequest(400, "Invalid Request");
inline constexpr FixedErrorResponse kInternalError(500, "Internal Server Error");

}  // namespace detail

// The four fixed responses to a request that cannot be parsed, whole.
inline constexpr std::string_view kResponseHeaderTooBig = detail::kHeaderTooBig.view();    // 431, 81 bytes
inline constexpr std::string_view kResponseBodyTooBig = detail::kBodyTooBig.view();        // 413, 79 bytes
inline constexpr std::string_view kResponseInvalidRequest = detail::kInvalidRequest.view(); // 400, 71 bytes
inline constexpr std::string_view kResponseInternalError = detail::kInternalError.view();   // 500, 77 bytes

static_assert(kResponseHeaderTooBig ==
              "HTTP/1.1 431 \r\nConnection: Close\r\nContent-Length: 25\r\n\r\nRequest header is too big");
static_assert(kResponseBodyTooBig ==
              "HTTP/1.1 413 \r\nConnection: Close\r\nContent-Length: 23\r\n\r\nRequest body is too big");
static_assert(kResponseInvalidRequest ==
              "HTTP/1.1 400 \r\nConnection: Close\r\nContent-Length: 15\r\n\r\nInvalid Request");
static_assert(kResponseInternalError ==
              "HTTP/1.1 500 \r\nConnection: Close\r\nContent-Length: 21\r\n\r\nInternal Server Error");

// Which process-wide counter a refused request counts in.
enum class ErrorCounter : std::uint8_t { none, invalid_request, body_too_big, internal_error };

// How a parse failure is answered: a counter, a response (empty: nothing is
// written) and whether it is logged as a server error.
struct ErrorAnswer {
    ErrorCounter counter;
    std::string_view response;
    bool log;
};

// The answer to each error: 431 and 400 count as invalid requests, 413 as a
// too-big body; a peer that is gone gets nothing and counts nothing; any other
// error is the server's own fault: logged, counted as internal, answered 500.
[[nodiscard]] constexpr ErrorAnswer errorAnswer(Error err) noexcept {
    switch (err) {
        case Error::HeaderTooBig: return {ErrorCounter::invalid_request, kResponseHeaderTooBig, false};
        case Error::BodyTooBig: return {ErrorCounter::body_too_big, kResponseBodyTooBig, false};
        case Error::UnknownMethod:
        case Error::InvalidRequestTarget:
        case Error::UnknownProtocol:
        case Error::UnsupportedProtocol:
        case Error::InvalidHeaderLine:
        case Error::InvalidContentLength: return {ErrorCounter::invalid_request, kResponseInvalidRequest, false};
        case Error::BrokenPipe:
        case Error::ConnectionClosed:
        case Error::ConnectionResetByPeer:
        case Error::EndOfStream:
        // A reply to the peer (the interim 100 Continue) went out only in
        // part: any further byte would land inside that broken line.
        case Error::WriteFailed: return {ErrorCounter::none, {}, false};
        default: return {ErrorCounter::internal_error, kResponseInternalError, true};
    }
}

// Writes one whole fixed response to a non-blocking socket, repeating after a
// partial write or an interrupt. Never blocks: would-block, like any other
// socket error, is returned at once and the rest of the response is dropped.
[[nodiscard]] Result<void> writeError(int socket, std::string_view response) noexcept;

// Answers a request that failed to parse with `err` on the connection's socket
// (the only field used), counting it first; for an unexpected error it logs
// "server error: {}". A peer that is gone (BrokenPipe, ConnectionClosed,
// ConnectionResetByPeer, EndOfStream), or that already got part of a reply
// (WriteFailed), gets nothing. Loop thread, while no pool thread works on
// the connection. Errors: the write's error.
[[nodiscard]] Result<void> requestError(const HTTPConn& conn, Error err) noexcept;

}  // namespace tarvik::worker
