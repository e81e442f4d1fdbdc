#include <tarvik/worker/error_response.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <tarvik/log.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/worker/http_conn.hpp>

namespace tarvik::worker {

Result<void> writeError(int socket, std::string_view response) noexcept {
    std::size_t pos = 0;
    while (pos < response.size()) {
        ssize_t n = ::send(socket, response.data() + pos, response.size() - pos, MSG_NOSIGNAL);
        if (n >= 0) {
            pos += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // The loop thread must not block; the connection is closed next.
            return fail(lastError());
        }
    }
    return {};
}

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
    return writeError(socket, answer.response);
}

}  // namespace tarvik::worker
