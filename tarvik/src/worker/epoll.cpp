/*
 * Wraps one epoll set plus two eventfds: writing to close_fd asks the loop to shut down, and
 * writing to event_fd signals handed-back work. Each registration stores a 64-bit datum, where
 * three reserved values mark accept, signal and shutdown, and any other value is a Conn token.
 * init creates the descriptors, start registers the two eventfds, and wait fills a fixed event
 * buffer that Iterator turns into typed events, skipping those whose generation no longer matches
 * their entry.
 */
#include <tarvik/worker/epoll.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <tarvik/assert.hpp>
#include <tarvik/log.hpp>

namespace tarvik::worker {

namespace {

// All registrations go through here. For EPOLL_CTL_DEL the events and data are passed as zeros and
// not used.
[[nodiscard]] Result<void> control(int epfd, int op, int fd, std::uint32_t events, std::uint64_t data) noexcept {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    if (::epoll_ctl(epfd, op, fd, &ev) != 0) {
        return fail(lastError());
    }
    return {};
}

// Adds 1 to an eventfd counter, retrying on EINTR. Any other failure, or a short write, is
// returned as an error.
[[nodiscard]] Result<void> bump(int fd) noexcept {
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
            return {};
        }
        if (errno != EINTR) {
            return fail(lastError());
        }
    }
}

}  // namespace

Result<EPoll> EPoll::init() noexcept {
    EPoll out;
    out.close_fd = TRY(UniqueFd::eventFd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    out.event_fd = TRY(UniqueFd::eventFd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    out.fd = TRY(UniqueFd::epollCreate(0));
    return out;
}

void EPoll::deinit() noexcept {
    close_fd.reset();
    event_fd.reset();
    fd.reset();
}

Result<void> EPoll::start() noexcept {
    // close_fd is level-triggered and is not read here, so after one stop every later wait reports
    // shutdown again. event_fd is edge-triggered, so each new write reports once without the
    // counter being drained.
    TRY(control(fd.get(), EPOLL_CTL_ADD, close_fd.get(), EPOLLIN, kShutdownData));
    TRY(control(fd.get(), EPOLL_CTL_ADD, event_fd.get(), EPOLLIN | EPOLLET, kSignalData));
    return {};
}

void EPoll::stop() noexcept {
    // A failure is only logged, so the loop may then never see the shutdown event.
    if (auto res = bump(close_fd.get()); !res) {
        log::err<log::Scope::tarvik>("Failed to write to closefd: {}", res.error());
    }
}

Result<void> EPoll::signal() noexcept { return bump(event_fd.get()); }

Result<void> EPoll::monitorAccept(int listener) noexcept {
    // EPOLLEXCLUSIVE keeps one incoming connection from waking every epoll set that watches this
    // same listener.
    return control(fd.get(), EPOLL_CTL_ADD, listener, EPOLLIN | EPOLLEXCLUSIVE, kAcceptData);
}

Result<void> EPoll::pauseAccept(int listener) noexcept {
    // Pausing removes the listener from the set, and monitorAccept adds it back.
    return control(fd.get(), EPOLL_CTL_DEL, listener, 0, 0);
}

Result<void> EPoll::monitorRead(Conn& conn) noexcept {
    return control(fd.get(), EPOLL_CTL_ADD, conn.getSocket(), EPOLLIN | EPOLLRDHUP, conn.token());
}

Result<void> EPoll::monitorReadOneShot(Conn& conn) noexcept {
    // With EPOLLONESHOT the socket reports once and is then disabled until rearmRead modifies it
    // back with the same flags.
    return control(fd.get(), EPOLL_CTL_ADD, conn.getSocket(), EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, conn.token());
}

Result<void> EPoll::rearmRead(int socket, std::uint64_t token) noexcept {
    // Takes the socket and token as plain values so that they can be read before another job may
    // own the entry.
    return control(fd.get(), EPOLL_CTL_MOD, socket, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, token);
}

Result<void> EPoll::unmonitorRead(int socket) noexcept {
    return control(fd.get(), EPOLL_CTL_DEL, socket, 0, 0);
}

// Retries on EINTR, and any other failure panics. The iterator views event_list, so it is valid
// only until the next wait.
EPoll::Iterator EPoll::wait(std::optional<std::int32_t> timeout_sec) noexcept {
    const int millis = timeoutMillis(timeout_sec);
    for (;;) {
        int n = ::epoll_wait(fd.get(), event_list.data(), static_cast<int>(kMaxEvents), millis);
        if (n >= 0) {
            return Iterator(std::span<const epoll_event>(event_list.data(), static_cast<std::size_t>(n)),
                            event_fd.get());
        }
        if (errno != EINTR) {
            panic("epoll_wait failed");
        }
    }
}

// Reserved data values are checked first, so a token must never equal one of them. Otherwise the
// masked low bits give the Conn address and the bits from kTagShift up give the generation,
// compared as 16 bits. For example, a token made with generation 7 yields a recv event only while
// the entry's generation is still 7, and retire sets it to 0.
std::optional<Event> EPoll::Iterator::next() noexcept {
    while (index < events.size()) {
        const std::uint64_t data = events[index++].data.u64;
        switch (data) {
            case kAcceptData: return Event{Event::Kind::accept};
            case kSignalData: return Event{Event::Kind::signal};
            case kShutdownData: return Event{Event::Kind::shutdown};
            default: break;
        }
        auto* conn = reinterpret_cast<Conn*>(data & Conn::kAddressMask);
        if (conn->generation == static_cast<std::uint16_t>(data >> Conn::kTagShift)) {
            return Event{Event::Kind::recv, conn};
        }
        // Stale: the entry was released, and maybe reused, after this event
        // was queued. Its memory is still the node pool's, so reading the
        // generation is safe; touching the connection would not be.
    }
    return std::nullopt;
}

}  // namespace tarvik::worker
