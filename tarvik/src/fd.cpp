/*
 * UniqueFd owns one descriptor and closes it on reset. Its factories wrap socket, epoll_create1,
 * eventfd and accept4, turning a negative return into an Error taken from errno.
 */
#include <tarvik/fd.hpp>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // Passing a negative fd leaves the object owning nothing.
    fd_ = fd;
}

Result<UniqueFd> UniqueFd::socket(int domain, int type, int protocol) noexcept {
    int fd = ::socket(domain, type, protocol);
    if (fd < 0) {
        return fail(lastError());
    }
    return UniqueFd(fd);
}

Result<UniqueFd> UniqueFd::epollCreate(int flags) noexcept {
    int fd = ::epoll_create1(flags);
    if (fd < 0) {
        return fail(lastError());
    }
    return UniqueFd(fd);
}

Result<UniqueFd> UniqueFd::eventFd(unsigned initval, int flags) noexcept {
    int fd = ::eventfd(initval, flags);
    if (fd < 0) {
        return fail(lastError());
    }
    return UniqueFd(fd);
}

// Retries on EINTR. An empty optional means no connection is waiting on a non-blocking listener,
// and any other error fails.
Result<std::optional<UniqueFd>> UniqueFd::tryAccept(int listener, sockaddr* addr, socklen_t* len, int flags) noexcept {
    for (;;) {
        int fd = ::accept4(listener, addr, len, flags);
        if (fd >= 0) {
            return std::optional<UniqueFd>(UniqueFd(fd));
        }
        switch (errno) {
            case EINTR: continue;
            case EAGAIN: return std::optional<UniqueFd>();
            default: return fail(lastError());
        }
    }
}

}  // namespace tarvik
