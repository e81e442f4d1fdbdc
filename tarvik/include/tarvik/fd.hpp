#pragma once

#include <sys/socket.h>

#include <optional>
#include <utility>

#include <tarvik/error.hpp>

namespace tarvik {

// Owns one file descriptor; closes it once, on destruction or reset.
// Move-only; a moved-from object holds -1.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor (once; close is not retried on EINTR, since
    // Linux has released the descriptor even then) and takes `fd`.
    void reset(int fd = -1) noexcept;

    // socket(2) with the given flags or'ed into the type.
    [[nodiscard]] static Result<UniqueFd> socket(int domain, int type, int protocol) noexcept;
    // epoll_create1(flags).
    [[nodiscard]] static Result<UniqueFd> epollCreate(int flags = 0) noexcept;
    // eventfd(initval, flags).
    [[nodiscard]] static Result<UniqueFd> eventFd(unsigned initval, int flags) noexcept;
    // accept4 on a listening socket: empty optional when it would block.
    [[nodiscard]] static Result<std::optional<UniqueFd>> tryAccept(int listener, sockaddr* addr, socklen_t* len,
                                                                    int flags) noexcept;

private:
    int fd_ = -1;
};

}  // namespace tarvik
