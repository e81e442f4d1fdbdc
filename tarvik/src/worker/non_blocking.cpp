#include <tarvik/worker/non_blocking.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <thread>

#include <tarvik/assert.hpp>
#include <tarvik/io.hpp>
#include <tarvik/log.hpp>
#include <tarvik/memory.hpp>
#include <tarvik/metrics.hpp>
#include <tarvik/unless_built.hpp>
#include <tarvik/worker/error_response.hpp>
#include <websocket/server/server.hpp>

namespace tarvik::worker {

namespace {

using State = HTTPConn::State;
using Tag = HTTPConn::Handover::Tag;

constexpr std::string_view kNoWebsocketHandler =
    "Your tarvik handler must have a `WebsocketHandler` declaration. This must be the same type passed to "
    "`tarvik.upgradeWebsocket`. Closing the connection.\n";

// Waits until no pool thread is inside swapList for this record any more: a
// connection becomes visible on a list before its mover lets go of `_mut`,
// and the record must not be released (or destroyed) under a held mutex.
void awaitMover(HTTPConn& http) noexcept { std::scoped_lock lock(http._mut); }

}  // namespace

void NonBlocking::processJob(const Job& job, std::span<std::byte> thread_buf) noexcept {
    job.worker->processData(job.now, *job.conn, thread_buf);
}

// --- construction and release ---

Result<void> NonBlocking::init(std::pmr::memory_resource* alloc, RequestHandler on_request,
                               websocket::server::WorkerState& websocket_state, const config::Config& cfg) noexcept {
    TARVIK_ASSERT(!built_);
    loop = TRY(EPoll::init());
    const UnlessBuilt close_loop(built_, [this] { loop.deinit(); });
    TRY(initWebsocket(alloc, websocket_state));
    const UnlessBuilt release_websocket(built_, [this] { deinitWebsocket(); });
    TRY(initializeBufferPool(buffer_pool, alloc, cfg));
    const UnlessBuilt release_buffers(built_, [this] { buffer_pool.deinit(); });
    conn_mem_pool.emplace(alloc);
    const UnlessBuilt release_conn_mem(built_, [this] { conn_mem_pool.reset(); });
    TRY(http_conn_pool.init(alloc, buffer_pool, cfg));
    const UnlessBuilt release_conns(built_, [this] { http_conn_pool.deinit(); });
    const thread_pool::Opts opts{
        .count = cfg.threadPoolCount(),
        .backlog = cfg.thread_pool.backlog.value_or(kDefaultBacklog),
        .buffer_size = cfg.thread_pool.buffer_size.value_or(kDefaultThreadBufferSize),
    };
    TRY(thread_pool.init(alloc, opts));
    handler = on_request;
    allocator = alloc;
    config = &cfg;
    max_conn = cfg.workers.max_conn.value_or(kDefaultMaxConn);
    len = 0;
    full = false;
    retain_allocated_bytes = cfg.workers.retain_allocated_bytes.value_or(kDefaultRetainAllocatedBytes);
    timeout_request = cfg.timeout.request.value_or(kDefaultTimeout);
    timeout_keepalive = cfg.timeout.keepalive.value_or(kDefaultTimeout);
    built_ = true;
    return {};
}

Result<void> NonBlocking::initWebsocket(std::pmr::memory_resource* alloc,
                                        websocket::server::WorkerState& state) noexcept {
    using WsWorker = websocket::server::Worker;
    void* raw = TRY(memory::tryAllocate(*alloc, sizeof(WsWorker), alignof(WsWorker)));
    auto* ws = ::new (raw) WsWorker();
    if (auto res = ws->init(alloc, state); !res) {
        std::destroy_at(ws);
        alloc->deallocate(raw, sizeof(WsWorker), alignof(WsWorker));
        return res;
    }
    websocket = ws;
    return {};
}

void NonBlocking::deinitWebsocket() noexcept {
    if (websocket == nullptr) {
        return;
    }
    using WsWorker = websocket::server::Worker;
    std::pmr::memory_resource* mr = websocket->worker.allocator;  // the one init was given
    std::destroy_at(websocket);  // deinit
    mr->deallocate(websocket, sizeof(WsWorker), alignof(WsWorker));
    websocket = nullptr;
}

Result<void> NonBlocking::initializeBufferPool(buffer::Pool& pool, std::pmr::memory_resource* alloc,
                                               const config::Config& cfg) noexcept {
    const std::size_t count = cfg.workers.large_buffer_count.value_or(kDefaultLargeBufferCount);
    const std::size_t size = cfg.workers.large_buffer_size
                                 ? *cfg.workers.large_buffer_size
                                 : cfg.request.max_body_size.value_or(kDefaultLargeBufferSize);
    return pool.init(alloc, count, size);
}

void NonBlocking::stop() noexcept { loop.stop(); }

void NonBlocking::deinit() noexcept {
    if (!built_) {
        return;
    }
    // Pool threads first: they still run the jobs already queued, and they
    // are the only other threads touching the lists.
    thread_pool.stop();
    thread_pool.deinit();
    shutdownList(request_list);
    shutdownConcurrentList(active_list);
    shutdownConcurrentList(handover_list);
    shutdownConcurrentList(keepalive_list);
    // After the pool threads (no dispatch runs) and after the lists (closing
    // a WebSocket entry still uses its record).
    deinitWebsocket();
    // Records may hand body buffers back to the buffer pool: it goes after them.
    http_conn_pool.deinit();
    conn_mem_pool.reset();
    buffer_pool.deinit();
    loop.deinit();
    len = 0;
    built_ = false;
}

void NonBlocking::shutdownList(List& list) noexcept {
    for (Conn* conn = list.head; conn != nullptr;) {
        Conn* next = conn->next;
        HTTPConn& http = conn->http();
        // A handed-back connection's socket was closed by its pool thread
        // (close, unknown) or belongs elsewhere (disown).
        if (http.getState() != State::handover || http.handover.tag == Tag::websocket) {
            conn->close();
        }
        http_conn_pool.drop(&http);
        conn = next;
    }
    list = List{};
}

void NonBlocking::shutdownConcurrentList(ConcurrentList& list) noexcept {
    std::scoped_lock lock(list.mut);
    shutdownList(list.inner);
}

// --- the loop ---

namespace {
// Seconds added to the monotonic clock by advanceClock; 0 outside tests.
std::atomic<std::uint32_t> g_clock_advance{0};
}  // namespace

std::uint32_t NonBlocking::timestamp() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec) + g_clock_advance.load(std::memory_order_relaxed);
}

void NonBlocking::advanceClock(std::uint32_t seconds) noexcept {
    g_clock_advance.fetch_add(seconds, std::memory_order_relaxed);
}

void NonBlocking::run(int listener, std::counting_semaphore<>& ready_sem) noexcept {
    if (auto res = loop.start(); !res) {
        log::err<log::Scope::tarvik>("Failed to start event loop: {}", res.error());
        start_error_ = res.error();
        ready_sem.release();
        return;
    }
    if (auto res = loop.monitorAccept(listener); !res) {
        log::err<log::Scope::tarvik>("Failed to add monitor to listening socket: {}", res.error());
        start_error_ = res.error();
        ready_sem.release();
        return;
    }
    ready_sem.release();

    std::uint32_t now = timestamp();
    std::uint32_t last_timeout = now;
    for (;;) {
        std::optional<std::int32_t> wait_sec = 1;
        if (now - last_timeout > 1) {
            const Sweep sweep = prepareToWait(now);
            wait_sec = sweep.wait_sec;
            if (sweep.closed && full) {
                enableListener(listener);
            }
            last_timeout = now;
        }
        if (len > 0 && (!wait_sec || *wait_sec > kMaxWaitWhileOwning)) {
            wait_sec = kMaxWaitWhileOwning;
        }
        if (listener_retry_at && (!wait_sec || *wait_sec > kAcceptRetryPause)) {
            wait_sec = kAcceptRetryPause;
        }

        EPoll::Iterator events = loop.wait(wait_sec);
        now = timestamp();
        bool closed_conn = false;
        while (std::optional<Event> event = events.next()) {
            if (!handleEvent(*event, now, listener, closed_conn)) {
                // Jobs still in the batch stay unrun; deinit closes their connections.
                websocket->shutdown();
                return;
            }
        }
        if (thread_pool.batch_size > 0) {
            thread_pool.flush(thread_pool.batch_size);
        }
        if (full && closed_conn) {
            enableListener(listener);
        }
        retryListener(listener, now);
    }
}

bool NonBlocking::handleEvent(const Event& event, std::uint32_t now, int listener, bool& closed_conn) noexcept {
    switch (event.kind) {
        case Event::Kind::accept:
            if (auto res = accept(listener, now); !res) {
                log::err<log::Scope::tarvik>("Failed to accept connection: {}", res.error());
                std::this_thread::sleep_for(kAcceptErrorPause);
                if (res.error() == Error::ProcessFdQuotaExceeded || res.error() == Error::SystemFdQuotaExceeded) {
                    // Out of descriptors: the listener stays readable, and
                    // watching it would wake, fail and log at every wait.
                    // A release or a short pause brings it back.
                    full = true;
                    (void)loop.pauseAccept(listener);
                    listener_retry_at = deadlineAfter(now, static_cast<std::uint32_t>(kAcceptRetryPause));
                }
            }
            return true;
        case Event::Kind::signal: processSignal(closed_conn); return true;
        case Event::Kind::shutdown: return false;
        case Event::Kind::recv: break;
    }
    Conn& conn = *event.conn;
    switch (conn.protocol()) {
        case Conn::Protocol::websocket:
            if (conn.acquireProcessing()) {
                thread_pool.spawn(Job{this, now, &conn});
            }
            return true;
        case Conn::Protocol::http: break;
    }
    switch (conn.http().getState()) {
        case State::active: dropOwnedInterest(conn); return true;
        case State::handover:
            // Handed back: the signal event of this wake-up or the next one
            // releases it.
            return true;
        case State::request:
        case State::keepalive: parse(conn, now, listener); return true;
    }
    return true;
}

void NonBlocking::parse(Conn& conn, std::uint32_t now, int listener) noexcept {
    HTTPConn& http = conn.http();
    io::SocketReader reader(http.stream);
    auto parsed = http.req_state.parse(reader, http.req_arena, http.stream);
    if (!parsed) {
        (void)requestError(http, reader.socketError().value_or(parsed.error()));
        (void)http.requestDone(retain_allocated_bytes, false);
        conn.close();
        disown(conn);
        if (full) {
            enableListener(listener);
        }
        return;
    }
    if (!*parsed) {
        // Incomplete: the deadline stays, so a kept-alive connection that
        // sent part of a request keeps its keep-alive deadline.
        swapList(conn, State::request);
        return;
    }
    swapList(conn, State::active);
    thread_pool.spawn(Job{this, now, &conn});
}

Result<void> NonBlocking::accept(int listener, std::uint32_t now) noexcept {
    for (;;) {
        if (len >= max_conn) {
            full = true;
            (void)loop.pauseAccept(listener);
            return {};
        }
        config::SocketAddress peer;
        peer.len = sizeof(peer.storage);
        auto accepted = TRY(UniqueFd::tryAccept(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.len,
                                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) {
            return {};
        }
        UniqueFd socket = std::move(*accepted);
        metrics::connection();
        const int flags = ::fcntl(socket.get(), F_GETFL);
        if (flags < 0) {
            return fail(lastError());
        }
        Conn* slot = TRY(conn_mem_pool->take());
        auto record = http_conn_pool.acquire();
        if (!record) {
            conn_mem_pool->give(slot);
            return fail(record.error());
        }
        HTTPConn& http = **record;
        http.request_count = 1;
        http.setState(State::request);
        http.handover = HTTPConn::Handover::unknown();
        http._io_mode = HTTPConn::IOMode::nonblocking;
        http.address = peer;
        http.socket_flags = static_cast<std::uint64_t>(flags);
        http.read_dropped = false;
        http.stream = socket.release();
        http.event_set = &loop;
        http.timeout = deadlineAfter(now, timeout_request);
        ++len;
        Conn* conn = ::new (slot) Conn(http, nextGeneration());
        request_list.insert(*conn);
        if (auto res = loop.monitorRead(*conn); !res) {
            conn->close();
            disown(*conn);
            return fail(res.error());
        }
    }
}

void NonBlocking::enableListener(int listener) noexcept {
    full = false;
    listener_retry_at.reset();
    // AlreadyExists: a failed pause left it watched, which is what is wanted.
    if (auto res = loop.monitorAccept(listener); !res && res.error() != Error::AlreadyExists) {
        log::err<log::Scope::tarvik>("Failed to enable monitor to listening socket: {}", res.error());
        // Unwatched, the worker would never accept again: try at the next wake-up.
        full = true;
        listener_retry_at = 0;
    }
}

void NonBlocking::retryListener(int listener, std::uint32_t now) noexcept {
    if (full && listener_retry_at && *listener_retry_at <= now) {
        enableListener(listener);
    }
}

std::uint16_t NonBlocking::nextGeneration() noexcept {
    // 0 marks a released entry.
    if (++generation_ == 0) {
        ++generation_;
    }
    return generation_;
}

// --- deadlines ---

NonBlocking::Collected NonBlocking::collectTimedOut(List& list, std::uint32_t now) noexcept {
    Collected out;
    for (Conn* conn = list.head; conn != nullptr;) {
        Conn* next = conn->next;
        const std::uint32_t deadline = conn->http().timeout;
        if (deadline <= now) {
            list.remove(*conn);
            out.expired.insert(*conn);
            ++out.count;
        } else {
            out.next_deadline = std::min(deadline, out.next_deadline.value_or(deadline));
        }
        conn = next;
    }
    return out;
}

NonBlocking::Sweep NonBlocking::prepareToWait(std::uint32_t now) noexcept {
    Collected requests = collectTimedOut(request_list, now);
    Collected idle;
    {
        std::scoped_lock lock(keepalive_list.mut);
        idle = collectTimedOut(keepalive_list.inner, now);
    }
    Sweep out;
    if (requests.count > 0) {
        out.closed = true;
        closeList(requests.expired);
        metrics::timeoutRequest(requests.count);
    }
    if (idle.count > 0) {
        out.closed = true;
        closeList(idle.expired);
        metrics::timeoutKeepalive(idle.count);
    }
    if (!requests.next_deadline && !idle.next_deadline) {
        return out;
    }
    const std::uint32_t next =
        std::min(requests.next_deadline.value_or(UINT32_MAX), idle.next_deadline.value_or(UINT32_MAX));
    const std::uint32_t wait = next > now ? next - now : 1;
    out.wait_sec = static_cast<std::int32_t>(std::min<std::uint32_t>(wait, INT32_MAX));
    return out;
}

void NonBlocking::closeList(List& detached) noexcept {
    for (Conn* conn = detached.head; conn != nullptr;) {
        Conn* next = conn->next;
        HTTPConn& http = conn->http();
        awaitMover(http);
        // A request that was only partly received leaves no parser state and
        // no body buffer behind for the record's next connection.
        (void)http.requestDone(retain_allocated_bytes, false);
        conn->close();
        retire(*conn);
        conn = next;
    }
    detached = List{};
}

// --- list moves and release ---

void NonBlocking::swapList(Conn& conn, State new_state) noexcept {
    std::scoped_lock lock(conn.http()._mut);
    moveLocked(conn, new_state);
}

void NonBlocking::moveLocked(Conn& conn, State new_state) noexcept {
    HTTPConn& http = conn.http();
    switch (http.getState()) {
        case State::request: request_list.remove(conn); break;
        case State::active: active_list.remove(conn); break;
        case State::handover: handover_list.remove(conn); break;
        case State::keepalive: keepalive_list.remove(conn); break;
    }
    http.setState(new_state);
    switch (new_state) {
        case State::request: request_list.insert(conn); break;
        case State::active: active_list.insert(conn); break;
        case State::handover: handover_list.insert(conn); break;
        case State::keepalive: keepalive_list.insert(conn); break;
    }
}

void NonBlocking::dropOwnedInterest(Conn& conn) noexcept {
    HTTPConn& http = conn.http();
    std::scoped_lock lock(http._mut);
    // Level-triggered interest would report input that arrived while a pool
    // thread owns the connection at every wait until the thread lets go,
    // which may be a blocked write of up to the send timeout. Under `_mut`
    // the owner cannot let go in between: keepAlive sees the flag and puts
    // the socket back. A connection let go meanwhile is read at the next wait.
    if (http.getState() != State::active || http.read_dropped) {
        return;
    }
    if (loop.unmonitorRead(conn)) {
        http.read_dropped = true;
    }
}

void NonBlocking::letGoOfSocket(Conn& conn, bool close) noexcept {
    HTTPConn& http = conn.http();
    // Under `_mut`, with the mark set: once closed (or given away) the
    // descriptor may be reused at once, even by this loop's next accept, and
    // an event of this wake-up for the old entry must not make the loop take
    // the new socket out of its set (dropOwnedInterest skips marked records).
    std::scoped_lock lock(http._mut);
    if (http.stream < 0) {
        // Given away by the dispatch (HTTPConn::disown): already out of the
        // set and marked, and its number may belong to another socket now.
        return;
    }
    if (close) {
        conn.close();
    } else if (!http.read_dropped) {
        (void)loop.unmonitorRead(conn);
    }
    http.read_dropped = true;
}

bool NonBlocking::keepAlive(Conn& conn) noexcept {
    HTTPConn& http = conn.http();
    std::scoped_lock lock(http._mut);
    if (http.read_dropped) {
        if (!loop.monitorRead(conn)) {
            return false;
        }
        http.read_dropped = false;
    }
    moveLocked(conn, State::keepalive);
    return true;
}

void NonBlocking::disown(Conn& conn) noexcept {
    HTTPConn& http = conn.http();
    {
        // Under `_mut`: a pool thread that just made the connection
        // keep-alive may still be linking it in.
        std::scoped_lock lock(http._mut);
        switch (http.getState()) {
            case State::request: request_list.remove(conn); break;
            case State::handover: handover_list.remove(conn); break;
            case State::keepalive: keepalive_list.remove(conn); break;
            case State::active: panic("an active connection belongs to its pool thread");
        }
    }
    retire(conn);
}

void NonBlocking::retire(Conn& conn) noexcept {
    TARVIK_ASSERT(len > 0);
    --len;
    http_conn_pool.release(&conn.http());
    // Events already delivered for this entry no longer match it.
    conn.generation = 0;
    conn_mem_pool->give(&conn);
}

// --- jobs and hand-over ---

void NonBlocking::processData(std::uint32_t now, Conn& conn, std::span<std::byte> thread_buf) noexcept {
    switch (conn.protocol()) {
        case Conn::Protocol::http: processHTTPData(now, conn, thread_buf, conn.http()); return;
        case Conn::Protocol::websocket: processWebsocketData(conn, thread_buf, conn.websocket()); return;
    }
}

void NonBlocking::processHTTPData(std::uint32_t now, Conn& conn, std::span<std::byte> thread_buf,
                                  HTTPConn& http_conn) noexcept {
    metrics::request();
    ++http_conn.request_count;
    handler.handle(handler.context, http_conn, thread_buf);
    handOver(now, conn, http_conn);
}

void NonBlocking::handOver(std::uint32_t now, Conn& conn, HTTPConn& http_conn) noexcept {
    HTTPConn::Handover decision = http_conn.handover;
    const bool stays_open = decision.tag == Tag::keepalive || decision.tag == Tag::websocket;
    if (!http_conn.requestDone(retain_allocated_bytes, stays_open)) {
        decision = HTTPConn::Handover::close();
        http_conn.handover = decision;
    }
    switch (decision.tag) {
        case Tag::keepalive:
            // Both before the move: once listed, the loop may read the record.
            http_conn.handover = HTTPConn::Handover::unknown();
            http_conn.timeout = deadlineAfter(now, timeout_keepalive);
            if (keepAlive(conn)) {
                return;
            }
            // Its socket could not be watched again: nothing would read it.
            http_conn.handover = HTTPConn::Handover::close();
            letGoOfSocket(conn, true);
            break;
        case Tag::close:
        case Tag::unknown: letGoOfSocket(conn, true); break;
        case Tag::disown:
            // The socket stays open but is no longer ours. Given away with
            // HTTPConn::disown(), it is out of the set already and its
            // number is not touched again (it may be another socket's by
            // now): this is a no-op. A dispatch that set the decision itself
            // kept the socket open until it returned; it must not keep
            // reporting to this set under an entry about to be released.
            letGoOfSocket(conn, false);
            break;
        case Tag::websocket: break;
    }
    swapList(conn, State::handover);
    // From here on the loop thread may release the record at any moment.
    if (auto res = loop.signal(); !res) {
        log::err<log::Scope::tarvik>("failed to signal worker: {}", res.error());
    }
}

void NonBlocking::processWebsocketData(Conn& conn, std::span<std::byte> thread_buf,
                                       websocket::server::HandlerConn& hc) noexcept {
    using Close = websocket::server::Conn::CloseOpts;
    if (!websocket->worker.dataAvailable(hc, thread_buf)) {
        (void)hc.conn.close(Close{.code = 4997, .reason = "kqv"});
        websocket->cleanupConn(hc);
        conn.releaseProcessing();
        return;
    }
    // Open or closed is decided under the connection's write lock. Every
    // closer (this job's dispatch, a job started by the re-armed event, the
    // loop's shutdown walk) marks the connection closed, then closes the
    // socket under that lock: found open, the connection keeps its descriptor
    // until the re-arm is over, and its record until the unlock.
    // The claim goes before the re-arm: the event it may raise at once must
    // find the entry free, or it would be dropped. What the re-arm needs is
    // read before: once the claim is free, another job may own the entry.
    bool closed = false;
    Result<void> res;
    {
        std::scoped_lock write_lock(hc.conn.lock);
        closed = hc.conn.isClosed();
        if (!closed) {
            const int socket = conn.getSocket();
            const std::uint64_t token = conn.token();
            conn.releaseProcessing();
            res = loop.rearmRead(socket, token);
        }
    }
    if (closed) {
        // By the dispatch, or by the shutdown walk since; cleanupConn waits for
        // a walk still at it (`cleanup`, then the manager's lock). Not under
        // the write lock: cleanupConn destroys the record, mutex included.
        websocket->cleanupConn(hc);
        conn.releaseProcessing();
        return;
    }
    if (!res) {
        log::debug<log::Scope::tarvik>("({}) failed to add read event monitor: {}",
                                       websocket::server::PeerAddress{hc.conn.address},
                                       res.error());
        (void)hc.conn.close(Close{.code = 4998, .reason = "kqv"});
        websocket->cleanupConn(hc);
    }
}

void NonBlocking::processSignal(bool& closed_conn) noexcept {
    List detached;
    {
        std::scoped_lock lock(handover_list.mut);
        detached = handover_list.inner.detach();
    }
    for (Conn* conn = detached.head; conn != nullptr;) {
        Conn* next = conn->next;
        HTTPConn& http = conn->http();
        awaitMover(http);
        switch (http.handover.tag) {
            case Tag::close:
            case Tag::unknown:
            case Tag::disown:
                // Closed on the pool thread, or someone else's now.
                break;
            case Tag::websocket:
                (void)!::write(STDERR_FILENO, kNoWebsocketHandler.data(), kNoWebsocketHandler.size());
                conn->close();
                break;
            case Tag::keepalive: panic("a kept-alive connection on the handover list");
        }
        closed_conn = true;
        retire(*conn);
        conn = next;
    }
}

}  // namespace tarvik::worker
