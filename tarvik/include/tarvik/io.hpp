#pragma once

// PLACEHOLDER: the byte-reader interface and the socket reader. The request
// component replaces this file; the names and signatures below stay.

#include <optional>

#include <tarvik/error.hpp>

namespace tarvik::io {

// A byte reader: an input stream the parser reads from.
class Reader {
public:
    virtual ~Reader() = default;
};

// A reader over a socket with no buffer of its own, so every byte read lands
// in the caller's buffer. Records the socket error of a failed read.
class SocketReader final : public Reader {
public:
    explicit SocketReader(int fd) noexcept : fd_(fd) {}
    // The socket error of the last failed read, if any.
    [[nodiscard]] std::optional<Error> socketError() const noexcept { return socket_error_; }

private:
    int fd_;
    std::optional<Error> socket_error_;
};

}  // namespace tarvik::io
