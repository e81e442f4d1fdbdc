#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include <tarvik/error.hpp>
#include <tarvik/fd.hpp>

namespace tarvik::websocket::server {
// A WebSocket connection record of the WebSocket layer; opaque to the HTTP worker.
class HandlerConn;
}  // namespace tarvik::websocket::server

namespace tarvik::worker {

class HTTPConn;

// One connection an HTTP worker owns, as an entry of the worker's connection
// lists and as the data of its epoll registration. Entries live in the
// worker's node pool: their addresses are stable and their memory outlives
// every release until the worker is released.
//
// `next`, `prev` and `generation` belong to whoever owns the list the entry is
// on (the loop thread, or a list's mutex holder); `processing` is the only
// field two threads write at once.
class Conn {
public:
    enum class Protocol : std::uint8_t { http = 0, websocket = 1 };

    // An HTTP entry. `generation` tags its epoll registration (never 0).
    Conn(HTTPConn& conn, std::uint16_t generation) noexcept
        : generation(generation), protocol_(Protocol::http), http_(&conn) {}
    // A WebSocket entry. Nothing creates these until the WebSocket layer lands.
    Conn(websocket::server::HandlerConn& conn, std::uint16_t generation) noexcept
        : generation(generation), protocol_(Protocol::websocket), websocket_(&conn) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    [[nodiscard]] Protocol protocol() const noexcept { return protocol_; }
    // The HTTP record; only for an HTTP entry.
    [[nodiscard]] HTTPConn& http() const noexcept { return *http_; }
    // The WebSocket record; only for a WebSocket entry.
    [[nodiscard]] websocket::server::HandlerConn& websocket() const noexcept { return *websocket_; }

    // Closes the connection's socket (HTTP). Never fails.
    void close() noexcept;
    // The connection's socket descriptor.
    [[nodiscard]] int getSocket() const noexcept;

    // Claims the entry for one thread-pool job: true when this call claimed
    // it, false when a job already holds it (acquire ordering).
    [[nodiscard]] bool acquireProcessing() noexcept { return !processing.exchange(true, std::memory_order_acquire); }
    // Gives the claim up (release ordering); the job no longer reads the connection.
    void releaseProcessing() noexcept { processing.store(false, std::memory_order_release); }

    // The epoll data word of this entry's registration: its address tagged
    // with its generation in the 16 bits above the address.
    [[nodiscard]] std::uint64_t token() const noexcept;

    Conn* next = nullptr;
    Conn* prev = nullptr;
    std::atomic<bool> processing{false};
    // Tags the registration; 0 once the entry is released, so an event that
    // was already delivered for a released (or since reused) entry no longer
    // matches and is dropped. Written by the loop thread only.
    std::uint16_t generation;

private:
    Protocol protocol_;
    union {
        HTTPConn* http_;
        websocket::server::HandlerConn* websocket_;
    };
};

// An intrusive doubly linked list of entries, appended at the tail. No lock and
// no count; a node is on at most one list at a time.
class List {
public:
    Conn* head = nullptr;
    Conn* tail = nullptr;

    [[nodiscard]] bool empty() const noexcept { return head == nullptr; }
    // Appends `node`, which is on no list.
    void insert(Conn& node) noexcept;
    // Unlinks `node`, which must be on this list (nothing is searched).
    void remove(Conn& node) noexcept;
    // Takes the whole content as a new list and leaves this one empty.
    [[nodiscard]] List detach() noexcept {
        List out = *this;
        head = tail = nullptr;
        return out;
    }
};

// A List behind a mutex held for one insert or remove. Callers that need more
// (detaching, walking) lock `mut` themselves and work on `inner`. On a cache
// line of its own: the loop thread and every pool thread take these mutexes
// for each request, and a list sharing its line with another list or with the
// loop thread's own fields would move that line between cores for both.
class alignas(64) ConcurrentList {
public:
    List inner;
    // guards: inner; taken after a connection's _mut, never with another list's mut
    std::mutex mut;

    void insert(Conn& node) noexcept {
        std::scoped_lock lock(mut);
        inner.insert(node);
    }
    void remove(Conn& node) noexcept {
        std::scoped_lock lock(mut);
        inner.remove(node);
    }
};

// What one epoll event means to the loop.
struct Event {
    enum class Kind : std::uint8_t {
        accept = 0,    // the listening socket is readable
        signal = 1,    // the signal eventfd was written
        shutdown = 2,  // the stop eventfd was written
        recv = 3,      // a connection socket is ready (readable, hung up or in error)
    };
    Kind kind;
    Conn* conn = nullptr;  // for recv only
};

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
        int event_fd;  // the signal eventfd; nothing reads it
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
    [[nodiscard]] Result<void> unmonitorRead(Conn& conn) noexcept;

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
