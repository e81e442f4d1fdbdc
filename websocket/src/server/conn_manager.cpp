/*
 * Manages connection records: it builds them in a pool slot and links each into one of two
 * intrusive lists, `active` or `pending`, chosen by its state. add takes a slot, constructs the
 * record in place and lists it. cleanup frees the record's parts, unlinks it and gives the record,
 * and any compression record, back to their pools. init must run before add. `lock` guards the
 * lists and pools, so add, cleanup and shutdown may race.
 */
#include <websocket/server/conn_manager.hpp>

#include <new>

#include <websocket/server/non_blocking_base.hpp>

namespace tarvik::websocket::server {

void ConnManager::init(std::pmr::memory_resource* alloc, const std::optional<Compression>& comp) noexcept {
    allocator = alloc;
    active = {};
    pending = {};
    pool.emplace(alloc);
    compression = comp;
    compression_pool.emplace(alloc);
}

void ConnManager::deinit() noexcept {
    pool.reset();
    compression_pool.reset();
    active = {};
    pending = {};
}

Result<HandlerConn*> ConnManager::add(int fd, const config::SocketAddress& peer, HandlerConn::State state) noexcept {
    std::scoped_lock guard(lock);
    // When the pool is exhausted, its error is returned before anything is constructed.
    HandlerConn* slot = TRY(pool->take());
    auto* hc = ::new (slot) HandlerConn(state, fd, peer);
    hc->handler.emplace();
    hc->compression = compression;
    (state == HandlerConn::State::active ? active : pending).insert(*hc);
    return hc;
}

void ConnManager::cleanup(HandlerConn& hc) noexcept {
    if (hc.handshake != nullptr) {
        hc.handshake->release();
        hc.handshake = nullptr;
    }
    hc.reader.reset();
    hc.handler.reset();
    Conn::Compression* comp = hc.conn.compression;
    if (comp != nullptr) {
        // Swapping with an empty vector frees the writer's storage, and this happens before the
        // lock is taken.
        std::pmr::vector<std::byte>().swap(comp->writer);
    }
    std::scoped_lock guard(lock);
    (hc.state == HandlerConn::State::active ? active : pending).remove(hc);
    if (comp != nullptr) {
        comp->~Compression();
        compression_pool->give(comp);
    }
    // The record is destroyed before its slot goes back, because the slot is reused with placement
    // new.
    hc.~HandlerConn();
    pool->give(&hc);
}

void ConnManager::shutdown(NonBlockingBase& base) noexcept {
    std::scoped_lock guard(lock);
    shutdownList(active.head, base);
    shutdownList(pending.head, base);
}

void ConnManager::shutdownList(HandlerConn* first, NonBlockingBase& base) noexcept {
    // shutdownCleanup does not unlink a record, so following `next` stays valid while the list is
    // walked.
    for (HandlerConn* hc = first; hc != nullptr; hc = hc->next) {
        base.shutdownCleanup(*hc);
    }
}

}  // namespace tarvik::websocket::server
