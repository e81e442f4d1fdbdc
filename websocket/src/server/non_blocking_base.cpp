#include <websocket/server/non_blocking_base.hpp>

#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/log.hpp>
#include <tarvik/unless_built.hpp>
#include <websocket/server/dispatch.hpp>
#include <websocket/server/peer_address.hpp>

namespace tarvik::websocket::server {

Result<void> NonBlockingBase::init(std::pmr::memory_resource* alloc, WorkerState& state) noexcept {
    const Config& cfg = state.config;
    bool built = false;
    conn_manager.init(alloc, cfg.compression);
    const UnlessBuilt release_manager(built, [this] { conn_manager.deinit(); });
    std::uint64_t small = cfg.buffers.small_size.value_or(DEFAULT_BUFFER_SIZE);
    // A static buffer below the reader's minimum could not hold a frame
    // header; such a size means "no preference" and gets the default.
    if (small < proto::Reader::kMinStaticSize) {
        small = DEFAULT_BUFFER_SIZE;
    }
    const UnlessBuilt drop_small_pool(built, [this] { small_buffer_pool.reset(); });
    if (cfg.buffers.small_pool) {
        TRY(small_buffer_pool.emplace().init(alloc, *cfg.buffers.small_pool, small));
    }
    allocator = alloc;
    buffer_provider = &state.buffer_provider;
    connection_buffer_size = small;
    built = true;
    return {};
}

void NonBlockingBase::deinit() noexcept {
    if (allocator == nullptr) {
        return;
    }
    // Records still listed (no upgrade step creates any in this server) give
    // back what they hold before their memory goes.
    for (List* list : {&conn_manager.active, &conn_manager.pending}) {
        while (list->head != nullptr) {
            HandlerConn& hc = *list->head;
            shutdownCleanup(hc);
            conn_manager.cleanup(hc);
        }
    }
    conn_manager.deinit();
    small_buffer_pool.reset();
    allocator = nullptr;
}

void NonBlockingBase::shutdown() noexcept {
    log::info<log::Scope::websocket>("received shutdown signal");
    conn_manager.shutdown(*this);
}

void NonBlockingBase::dropReader(HandlerConn& hc) noexcept {
    const std::span<std::byte> static_buf = hc.reader->staticBuffer();
    hc.reader.reset();
    if (small_buffer_pool) {
        small_buffer_pool->release(static_buf);
    } else {
        buffer::freeBytes(allocator, static_buf);
    }
}

void NonBlockingBase::cleanupConn(HandlerConn& hc) noexcept {
    {
        std::scoped_lock guard(hc.cleanup);
        if (hc.reader) {
            dropReader(hc);
        }
    }
    conn_manager.cleanup(hc);
}

void NonBlockingBase::shutdownCleanup(HandlerConn& hc) noexcept {
    // The socket is closed under `cleanup` too: a dispatch holds it while it
    // reads and writes, so the descriptor never goes away beneath one.
    std::scoped_lock guard(hc.cleanup);
    if (hc.reader) {
        dropReader(hc);
    }
    hc.conn.closeSocket();
}

bool NonBlockingBase::dataAvailable(HandlerConn& hc, std::span<std::byte> thread_buf) noexcept {
    auto res = _dataAvailable(hc, thread_buf);
    if (!res) {
        log::err<log::Scope::websocket>("({}) error processing client message: {}", PeerAddress{hc.conn.address},
                                        res.error());
        return false;
    }
    return *res;
}

Result<bool> NonBlockingBase::_dataAvailable(HandlerConn& hc, std::span<std::byte> thread_buf) noexcept {
    std::scoped_lock guard(hc.cleanup);
    if (hc.conn.isClosed()) {
        // Shut down meanwhile: the socket is gone.
        return false;
    }
    if (!hc.reader) {
        std::span<std::byte> static_buf;
        if (small_buffer_pool) {
            static_buf = TRY(small_buffer_pool->acquireOrCreate());
        } else {
            static_buf = TRY(buffer::allocBytes(allocator, connection_buffer_size));
        }
        hc.reader.emplace(static_buf, *buffer_provider, hc.compression);
    }
    FixedBufferResource scratch(thread_buf.data(), thread_buf.size());
    const bool ok = handleClientData(hc, allocator, scratch);
    if (small_buffer_pool && hc.reader->isEmpty()) {
        dropReader(hc);
    }
    return ok;
}

}  // namespace tarvik::websocket::server
