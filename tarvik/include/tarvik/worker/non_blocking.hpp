#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <semaphore>
#include <span>

#include <tarvik/buffer.hpp>
#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/object_pool.hpp>
#include <tarvik/thread_pool.hpp>
#include <tarvik/worker/epoll.hpp>
#include <tarvik/worker/http_conn.hpp>
#include <tarvik/worker/http_conn_pool.hpp>

namespace tarvik::websocket::server {
class Worker;
class WorkerState;
}  // namespace tarvik::websocket::server

namespace tarvik::worker {

class NonBlocking;

// What a worker hands each complete request to: the server's dispatch, which
// the server fills in when it builds its workers. Runs on the pool thread that
// owns `conn` and leaves its decision in conn.handover. A dispatch that gives
// the socket away does so with conn.disown().
struct RequestHandler {
    void* context = nullptr;
    void (*handle)(void* context, HTTPConn& conn, std::span<std::byte> thread_buf) noexcept = nullptr;
};

// One thread-pool job: serve one connection entry. `now` is the loop's time
// stamp of the wake-up that made the job, not the time it runs.
struct Job {
    NonBlocking* worker = nullptr;
    std::uint32_t now = 0;
    Conn* conn = nullptr;
};

// One HTTP worker: an event-loop thread that accepts connections from the
// shared listening socket, reads and parses requests and answers unparsable
// ones itself, plus a handler thread pool that runs complete requests.
//
// Threads: `run` is the loop thread's body and alone touches `len`, `full`,
// `request_list`, the node pool, the connection pool and the thread pool's
// batch. Pool threads run processData and move their connection out of the
// active list with swapList. Locks: a connection's `_mut` before a list's
// mutex; never two list mutexes at once.
//
// Built in place on a default-constructed record (threads hold its address):
// init, then run on a thread of its own, stop from any thread, and deinit on
// the builder's thread once the loop thread has been joined (or never ran).
class NonBlocking {
public:
    // Job function of the thread pool.
    static void processJob(const Job& job, std::span<std::byte> thread_buf) noexcept;

    using ThreadPool = thread_pool::ThreadPool<Job, &NonBlocking::processJob>;

    // Defaults of the configuration keys the worker reads.
    static constexpr std::uint64_t kDefaultMaxConn = 8192;
    static constexpr std::uint32_t kDefaultTimeout = 2147483647;
    static constexpr std::size_t kDefaultRetainAllocatedBytes = 8192;
    static constexpr std::uint32_t kDefaultBacklog = 500;
    static constexpr std::uint64_t kDefaultThreadBufferSize = 32768;
    static constexpr std::uint16_t kDefaultLargeBufferCount = 16;
    static constexpr std::uint64_t kDefaultLargeBufferSize = 65536;
    // The loop pauses this long after a failed accept (out of descriptors, ...).
    static constexpr std::chrono::milliseconds kAcceptErrorPause{5};
    // Seconds the listener stays unwatched after accept ran out of
    // descriptors, unless a connection is released first.
    static constexpr std::int32_t kAcceptRetryPause = 1;
    // Longest wait while the worker owns connections: pool threads move
    // connections to the keep-alive list without waking the loop, and the
    // deadline sweep must still see them.
    static constexpr std::int32_t kMaxWaitWhileOwning = 1;

    // Result of a deadline sweep.
    struct Sweep {
        bool closed = false;                  // some connection was closed
        std::optional<std::int32_t> wait_sec; // seconds to the earliest deadline left (none: both lists empty)
    };

    // Expired connections detached from a list.
    struct Collected {
        List expired;
        std::uint64_t count = 0;
        std::optional<std::uint32_t> next_deadline;  // earliest deadline left on the list
    };

    NonBlocking() noexcept = default;
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;
    ~NonBlocking() { deinit(); }

    // Builds the event set, the WebSocket worker, the request-body buffer
    // pool, the node pool, the connection pool and the thread pool (whose
    // threads start at once), in that order; a failure releases what was
    // built, in reverse order. Complete requests go to `handler`; the
    // WebSocket worker shares `websocket_state`. `allocator`, the handler's
    // context, `websocket_state` and `config` must outlive the worker.
    // Errors: those of the parts (OutOfMemory, descriptor and thread limits).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, RequestHandler handler,
                                    websocket::server::WorkerState& websocket_state,
                                    const config::Config& config) noexcept;

    // The loop thread's body. Registers the eventfds and `listener`, posts
    // `ready_sem` exactly once (also when either registration fails, after
    // logging it) and serves until the shutdown event.
    void run(int listener, std::counting_semaphore<>& ready_sem) noexcept;

    // Why the event loop failed to start, if it did; read after the loop
    // thread has been joined.
    [[nodiscard]] std::optional<Error> startError() const noexcept { return start_error_; }

    // Asks the loop to return at its next wake-up. Any thread.
    void stop() noexcept;

    // Stops and joins the pool threads (each runs the jobs already in its
    // queue), then closes and releases every connection still listed and
    // frees everything. After the loop thread has ended, or when it never
    // ran. Idempotent.
    void deinit() noexcept;

    // Accepts until accept would block or `len` reaches `max_conn` (then
    // stops watching `listener` and sets `full`). Each connection starts in
    // state `request` with the deadline `now` + timeout_request. Loop thread.
    // Errors: accept's, or F_GETFL/pool/registration errors for one new
    // socket (which is then closed and its record and node given back).
    [[nodiscard]] Result<void> accept(int listener, std::uint32_t now) noexcept;

    // Watches `listener` again after a connection was released while `full`.
    // A failure is logged and leaves `full` set with a retry due at the next
    // wake-up; otherwise `full` is false afterwards. Loop thread.
    void enableListener(int listener) noexcept;

    // Calls enableListener when accepting is paused with a retry due by
    // `now`: after accept ran out of descriptors, or after a failed
    // enableListener. The loop calls it at the end of every wake-up.
    void retryListener(int listener, std::uint32_t now) noexcept;

    // Handles one event of a wake-up; false for the shutdown event. Loop thread.
    [[nodiscard]] bool handleEvent(const Event& event, std::uint32_t now, int listener, bool& closed_conn) noexcept;

    // The deadline sweep: closes, counts and releases every connection of
    // the request and keep-alive lists whose deadline is not later than
    // `now`, and gives the seconds to the earliest deadline left. Loop thread.
    [[nodiscard]] Sweep prepareToWait(std::uint32_t now) noexcept;

    // Detaches every connection of `list` whose deadline is not later than
    // `now`, wherever it stands: the lists are in insertion order, not in
    // deadline order.
    [[nodiscard]] static Collected collectTimedOut(List& list, std::uint32_t now) noexcept;

    // Resets, closes and releases every connection of a detached list. Loop thread.
    void closeList(List& detached) noexcept;

    // Moves an HTTP entry to the tail of the list of `new_state` under its
    // `_mut`. Loop thread (request/keep-alive to request/active) and pool
    // threads (active to keep-alive/handover).
    void swapList(Conn& conn, HTTPConn::State new_state) noexcept;
    // The move itself; the caller holds the entry's `_mut`.
    void moveLocked(Conn& conn, HTTPConn::State new_state) noexcept;

    // Unlinks an HTTP entry from its list and releases it. Its socket is not
    // closed here. Never for a connection in state `active`. Loop thread.
    void disown(Conn& conn) noexcept;

    // For a readable connection a pool thread owns (state active): takes its
    // socket out of the event set once, under its `_mut`, and marks the
    // record, so the loop is not woken by it again and again. Loop thread.
    void dropOwnedInterest(Conn& conn) noexcept;

    // The keep-alive move of an active connection (swapList to keepalive),
    // putting its socket back into the event set first when the loop took it
    // out; both under `_mut`. False, with the connection still active, when
    // that registration fails. Pool thread.
    [[nodiscard]] bool keepAlive(Conn& conn) noexcept;

    // Closes (`close`) or takes out of the event set the socket of a
    // connection it owns and is handing back, under its `_mut`, and marks the
    // record so that the loop no longer touches that descriptor. Nothing for
    // a socket already given away (HTTPConn::disown), which is marked and
    // is no longer the record's. Pool thread.
    void letGoOfSocket(Conn& conn, bool close) noexcept;

    // Closes (where still the worker's) and releases every entry of a list
    // at shutdown.
    void shutdownList(List& list) noexcept;
    void shutdownConcurrentList(ConcurrentList& list) noexcept;

    // Whole seconds of the monotonic clock, plus what advanceClock added.
    [[nodiscard]] static std::uint32_t timestamp() noexcept;

    // Moves the clock every worker of the process reads (timestamp) forward
    // by `seconds`, as if that much time had passed: a test reaches request
    // and keep-alive deadlines without waiting for them. Any thread.
    static void advanceClock(std::uint32_t seconds) noexcept;

    // `now` + `seconds`, or the largest value when that does not fit 32 bits.
    [[nodiscard]] static constexpr std::uint32_t deadlineAfter(std::uint32_t now, std::uint32_t seconds) noexcept {
        const std::uint64_t sum = std::uint64_t{now} + seconds;
        return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
    }

    // Builds the request-body buffer pool: workers.large_buffer_count (16)
    // buffers of workers.large_buffer_size, else request.max_body_size, else
    // 65536 bytes. Errors: buffer::Pool::init's.
    [[nodiscard]] static Result<void> initializeBufferPool(buffer::Pool& pool, std::pmr::memory_resource* allocator,
                                                           const config::Config& config) noexcept;

    // A job, by the entry's protocol. Pool thread.
    void processData(std::uint32_t now, Conn& conn, std::span<std::byte> thread_buf) noexcept;
    // Runs one complete request of an active connection, ends it and either
    // keeps the connection alive (keep-alive list, deadline `now` +
    // timeout_keepalive) or hands it back to the loop (handover list and the
    // signal eventfd), closing the socket first unless the decision keeps it
    // open. Pool thread.
    void processHTTPData(std::uint32_t now, Conn& conn, std::span<std::byte> thread_buf, HTTPConn& http_conn) noexcept;
    // The part of processHTTPData after the dispatch: ends the request and
    // acts on the decision the dispatch left in `handover`. Pool thread.
    // A socket is given away with HTTPConn::disown(), after which its new
    // owner may close it at any time; a dispatch that sets the disown
    // decision itself must keep the socket open until it has returned, as
    // this step still takes the socket out of the event set then.
    void handOver(std::uint32_t now, Conn& conn, HTTPConn& http_conn) noexcept;
    // A readable WebSocket entry that this job claimed. Pool thread.
    void processWebsocketData(Conn& conn, std::span<std::byte> thread_buf,
                              websocket::server::HandlerConn& hc) noexcept;
    // Releases every connection the pool threads handed back, by decision;
    // sets `closed_conn` when it released any. Loop thread, signal event.
    void processSignal(bool& closed_conn) noexcept;

    // --- the record ---
    RequestHandler handler;
    std::pmr::memory_resource* allocator = nullptr;
    EPoll loop;
    std::uint64_t max_conn = kDefaultMaxConn;
    std::uint64_t len = 0;  // connections owned: accepted and not yet released
    bool full = false;      // accepting is paused: len reached max_conn, or see listener_retry_at
    // While `full` for another reason than max_conn: the time stamp from
    // which the loop watches the listener again (out of descriptors: a
    // second on; a failed re-registration: at once). Loop thread only.
    std::optional<std::uint32_t> listener_retry_at;
    const config::Config* config = nullptr;
    // This HTTP worker's WebSocket worker, allocated by init: shut down when
    // the loop ends, released by deinit after the pool threads.
    websocket::server::Worker* websocket = nullptr;
    std::size_t retain_allocated_bytes = kDefaultRetainAllocatedBytes;
    ThreadPool thread_pool;
    List request_list;             // loop thread only
    ConcurrentList keepalive_list;
    ConcurrentList active_list;
    ConcurrentList handover_list;
    HTTPConnPool http_conn_pool;
    std::optional<ObjectPool<Conn>> conn_mem_pool;  // list nodes
    buffer::Pool buffer_pool;
    std::uint32_t timeout_request = kDefaultTimeout;
    std::uint32_t timeout_keepalive = kDefaultTimeout;

private:
    // The parse step for a readable connection in state request or keepalive.
    void parse(Conn& conn, std::uint32_t now, int listener) noexcept;
    // The release steps after the unlink: len - 1, record and node given back.
    void retire(Conn& conn) noexcept;
    [[nodiscard]] std::uint16_t nextGeneration() noexcept;

    std::uint16_t generation_ = 0;  // last generation given to a node; loop thread only
    std::optional<Error> start_error_;  // written by the loop thread before it posts ready
    bool built_ = false;

    // Builds the WebSocket worker over the server's shared state.
    [[nodiscard]] Result<void> initWebsocket(std::pmr::memory_resource* alloc,
                                             websocket::server::WorkerState& state) noexcept;
    void deinitWebsocket() noexcept;
};

}  // namespace tarvik::worker
