#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <tarvik/error.hpp>
#include <tarvik/fd.hpp>
#include <tarvik/worker/concurrent_list.hpp>
#include <tarvik/worker/conn.hpp>
#include <tarvik/worker/event.hpp>
#include <tarvik/worker/list.hpp>

namespace tarvik::worker {

// An HTTP worker's event set: an epoll instance, a stop eventfd and a signal
// eventfd, and room for the events of one wait. Movable until it is started;
// the loop thread owns the event storage, any thread may stop or signal.
class EPoll {
public:
    static constexpr std::size_t kMaxEvents = 128;
    // Data words of the fixed registrations; entries use their tagged address.
    static constexpr std::uint64_t kAcceptData = 0;
    static constexpr std::uint64_t kSignalData = 1;
    static constexpr std::uint64_t kShutdownData = 2;

    // The events of one wait, handed out in the order the kernel delivered them.
    class Iterator {
    public:
        Iterator(std::span<const epoll_event> events, int event_fd) noexcept : event_fd(event_fd), events(events) {}
        // The next event, or none when all have been handed out. Events of an
        // entry released (or reused) since the wait are skipped.
        [[nodiscard]] std::optional<Event> next() noexcept;
        // Events the wait delivered (stale ones included).
        [[nodiscard]] std::size_t size() const noexcept { return events.size(); }

    private:
        std::size_t index = 0;
        [[maybe_unused]] int event_fd;  // the signal eventfd of the set that waited
        std::span<const epoll_event> events;
    };

    // An empty set that holds no descriptors; only init() makes a usable one.
    EPoll() noexcept = default;
    EPoll(EPoll&&) noexcept = default;
    EPoll& operator=(EPoll&&) noexcept = default;
    ~EPoll() { deinit(); }

    // Creates the stop eventfd, the signal eventfd (both close-on-exec and
    // non-blocking, value 0) and the epoll instance; nothing is registered.
    // Errors: the errno of the failing call (SystemFdQuotaExceeded, ...).
    [[nodiscard]] static Result<EPoll> init() noexcept;
    // Closes the stop eventfd, the signal eventfd and the epoll instance.
    void deinit() noexcept;

    // Registers the stop eventfd (level-triggered) and the signal eventfd
    // (edge-triggered). Errors: the epoll_ctl error.
    [[nodiscard]] Result<void> start() noexcept;
    // Writes the stop eventfd; every later wait reports shutdown at once. Any
    // thread. A failed write is logged "Failed to write to closefd: {}".
    void stop() noexcept;
    // Writes the signal eventfd: the next wait reports one signal event for
    // all writes since the previous wait. Any thread. Errors: the write error.
    [[nodiscard]] Result<void> signal() noexcept;

    // Adds the listening socket (EPOLLIN | EPOLLEXCLUSIVE). Errors: epoll_ctl's.
    [[nodiscard]] Result<void> monitorAccept(int fd) noexcept;
    // Removes the listening socket. Errors: epoll_ctl's (NotFound when absent).
    [[nodiscard]] Result<void> pauseAccept(int fd) noexcept;
    // Adds an entry's socket, level-triggered (EPOLLIN | EPOLLRDHUP), tagged
    // with the entry's token. Errors: epoll_ctl's (AlreadyExists when present).
    [[nodiscard]] Result<void> monitorRead(Conn& conn) noexcept;
    // Adds an entry's socket with one-shot read interest (EPOLLIN |
    // EPOLLRDHUP | EPOLLONESHOT), as WebSocket entries are watched: each
    // readable event disarms it until rearmRead. Errors: epoll_ctl's.
    [[nodiscard]] Result<void> monitorReadOneShot(Conn& conn) noexcept;
    // Re-arms an entry's one-shot read interest (EPOLLIN | EPOLLRDHUP |
    // EPOLLONESHOT). Pool threads call it. Errors: epoll_ctl's.
    [[nodiscard]] Result<void> rearmRead(Conn& conn) noexcept { return rearmRead(conn.getSocket(), conn.token()); }
    // As above, for a socket and token read while the caller still held the
    // entry (a job that has given up its claim no longer reads the entry).
    [[nodiscard]] Result<void> rearmRead(int socket, std::uint64_t token) noexcept;
    // Takes an entry's socket out of the set, for a socket that stays open
    // after its entry is released. Errors: epoll_ctl's.
    [[nodiscard]] Result<void> unmonitorRead(Conn& conn) noexcept { return unmonitorRead(conn.getSocket()); }
    // As above, by descriptor (a record giving its socket away has no entry
    // at hand). Any thread. Errors: epoll_ctl's (NotFound when absent).
    [[nodiscard]] Result<void> unmonitorRead(int socket) noexcept;

    // Waits for up to kMaxEvents events, at most `timeout_sec` seconds (none:
    // no limit). Interrupted waits are repeated; any other failure is a broken
    // invariant and panics. Loop thread only; the iterator is valid until the
    // next wait.
    [[nodiscard]] Iterator wait(std::optional<std::int32_t> timeout_sec) noexcept;

    // Milliseconds for epoll_wait: -1 without limit, 2147483647 above 2147483
    // seconds, else seconds * 1000 (negative seconds count as 0).
    [[nodiscard]] static constexpr int timeoutMillis(std::optional<std::int32_t> timeout_sec) noexcept {
        if (!timeout_sec) {
            return -1;
        }
        if (*timeout_sec > 2147483) {
            return 2147483647;
        }
        return *timeout_sec < 0 ? 0 : *timeout_sec * 1000;
    }

    // The epoll instance's descriptor.
    [[nodiscard]] int descriptor() const noexcept { return fd.get(); }

private:
    UniqueFd fd;        // the epoll instance
    UniqueFd close_fd;  // the stop eventfd, data word 2
    UniqueFd event_fd;  // the signal eventfd, data word 1
    std::array<epoll_event, kMaxEvents> event_list{};
};

}  // namespace tarvik::worker
