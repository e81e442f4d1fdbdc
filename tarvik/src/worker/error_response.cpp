#include <tarvik/worker/error_response.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <tarvik/io.hpp>
#include <tarvik/log.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {

namespace {

// At most this many bytes of unread input are read away after a fixed response.
constexpr std::size_t kDiscardLimit = 64 * 1024;

// Closing a socket that still holds unread input makes the kernel answer with
// a reset, and a reset can destroy the fixed response before the peer has
// read it (a too-big head leaves the rest of it unread). Read away what has
// already arrived, without blocking and within a bound, so that the close
// which follows ends the connection in order.
void discardPending(int socket) noexcept {
    char buf[4096];
    for (std::size_t total = 0; total < kDiscardLimit;) {
        ssize_t n = ::recv(socket, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace

Result<void> writeError(int socket, std::string_view response) noexcept { return io::sendAll(socket, response); }

Result<void> requestError(const HTTPConn& conn, Error err) noexcept {
    const int socket = conn.stream;
    const ErrorAnswer answer = errorAnswer(err);
    if (answer.log) {
        log::err<log::Scope::tarvik>("server error: {}", err);
    }
    switch (answer.counter) {
        case ErrorCounter::none: return {};
        case ErrorCounter::invalid_request: metrics::invalidRequest(); break;
        case ErrorCounter::body_too_big: metrics::bodyTooBig(); break;
        case ErrorCounter::internal_error: metrics::internalError(); break;
    }
    TRY(writeError(socket, answer.response));
    discardPending(socket);
    return {};
}

}  // namespace tarvik::worker
