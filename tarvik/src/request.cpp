/*
 * Builds a Request as a view over a parse State. It points at the state's stores instead of
 * copying them, supplies defaults for parts the parser did not record, and carries the socket. The
 * body is read through Reader. Reader first returns bytes the parser already buffered, then reads
 * the rest of the Content-Length from the socket in blocking mode under a receive timeout. It
 * never reads past the body's end.
 */
#include <tarvik/request.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik::request {

Request Request::fromState(std::pmr::memory_resource* allocator, State& state, int socket,
                           const config::SocketAddress& peer) noexcept {
    Request r;
    r.arena = allocator;
    r.address = peer;
    r.params = &state.params;
    r.headers = &state.headers;
    r.qs = &state.qs;
    r.fd = &state.fd;
    r.mfd = &state.mfd;
    r.middlewares = &state.middlewares;
    // A missing method falls back to GET, a missing protocol to HTTP/1.1, and a missing target to
    // an empty URL.
    r.method = state.method.value_or(Method::GET);
    r.method_string = state.method_string.value_or(std::string_view{});
    r.protocol = state.protocol.value_or(Protocol::HTTP11);
    r.url = url::Url::parse(state.url.value_or(std::string_view{}));
    r.body_buffer = state.body;
    r.body_len = state.body_len;
    r.unread_body = state.unread_body;
    // The unparsed tail of the buffer; the min gives an empty span when pos is at or past the end.
    r.spare = state.buf.subspan(std::min(state.pos, state.buf.size()));
    r.socket_ = socket;
    r.extra_bytes_ = state.extraBytes();
    return r;
}

Request Request::init(std::pmr::memory_resource* allocator, State& state, int socket,
                      const config::SocketAddress& address, connection::Stream& conn) noexcept {
    Request r = fromState(allocator, state, socket, address);
    r.conn = &conn;
    return r;
}

bool Request::canKeepAlive() const noexcept {
    if (protocol != Protocol::HTTP11 || extra_bytes_) {
        return false;
    }
    // A missing header compares unequal to "close", so it keeps the connection. The value is
    // matched exactly, so "Close" also keeps it.
    return headers->get("connection") != std::optional<std::string_view>("close");
}

Result<void> Request::blockingMode() noexcept {
    // A stream connection switches its own mode; otherwise O_NONBLOCK is cleared directly on the
    // socket.
    if (conn != nullptr) {
        return conn->blockingMode();
    }
    const int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return fail(lastError());
    }
    return {};
}

Result<Request::Reader> Request::reader(std::uint64_t timeout_ms) noexcept {
    std::span<const char> received;
    if (body_buffer) {
        // A static buffer is exactly the received body, while a pool buffer may be larger and is
        // trimmed to body_len.
        received = body_buffer->type == buffer::Buffer::Type::static_
                       ? std::span<const char>(body_buffer->data)
                       : std::span<const char>(body_buffer->data).first(static_cast<std::size_t>(body_len));
    }
    // The socket is touched only when body bytes are still outstanding. For example, 1500 ms
    // becomes tv_sec 1 and tv_usec 500000.
    if (unread_body > 0) {
        TRY(blockingMode());
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
            return fail(lastError());
        }
    }
    return Reader(received, unread_body, socket_);
}

Result<std::size_t> Request::Reader::read(std::span<char> into) noexcept {
    // Buffered bytes come first, and one call never mixes them with socket bytes.
    if (!buffer.empty()) {
        const std::size_t n = std::min(buffer.size(), into.size());
        std::memcpy(into.data(), buffer.data(), n);
        buffer = buffer.subspan(n);
        return n;
    }
    // Returns 0 at the end of the body or for an empty destination.
    if (*unread_body == 0 || into.empty()) {
        return 0;
    }
    // The clamp keeps the read inside the body, so bytes of a following request stay on the
    // socket.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*unread_body, into.size()));
    for (;;) {
        const ssize_t n = ::read(socket, into.data(), want);
        if (n >= 0) {
            *unread_body -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        // Interrupted reads are retried; a receive timeout or any other error is returned as it
        // stands.
        if (errno != EINTR) {
            return fail(lastError());
        }
    }
}

Result<std::size_t> Request::Reader::stream(io::Writer& w, std::size_t limit) noexcept {
    // Asks the writer for at least one byte of room, then caps it at limit.
    const std::span<char> slice = TRY(w.writableSlice(1));
    const std::span<char> into = slice.first(std::min(limit, slice.size()));
    const auto n = read(into);
    // Any read error is reported as ReadFailed, replacing the specific error.
    if (!n) {
        return fail(Error::ReadFailed);
    }
    // Zero bytes into a non-empty slice means the socket ended before the body did. A limit of 0
    // instead returns 0 without an error.
    if (*n == 0 && !into.empty()) {
        return fail(Error::EndOfStream);
    }
    w.advance(*n);
    return *n;
}

}  // namespace tarvik::request
