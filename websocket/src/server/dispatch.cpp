#include <websocket/server/server.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <tarvik/assert.hpp>
#include <tarvik/log.hpp>

namespace tarvik::websocket::server {

namespace {

constexpr std::size_t kMaxCloseReason = 123;
constexpr std::uint64_t kDefaultHandshakeCount = 32;
constexpr std::uint64_t kDefaultHandshakeSize = 1024;
constexpr std::uint64_t kDefaultMaxHeaders = 10;
constexpr std::uint64_t kDefaultMaxResHeaders = 2;
constexpr std::uint16_t kDefaultLargePool = 8;

using Peer = PeerAddress;

}  // namespace

std::string_view formatAddress(const config::SocketAddress& a, std::span<char> out) noexcept {
    char host[INET6_ADDRSTRLEN] = {};
    fmt::format_to_n_result<char*> r{out.data(), 0};
    switch (a.family()) {
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
            r = fmt::format_to_n(out.data(), out.size(), "{}:{}", host, ntohs(in->sin_port));
            break;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
            r = fmt::format_to_n(out.data(), out.size(), "[{}]:{}", host, ntohs(in6->sin6_port));
            break;
        }
        case AF_UNIX: {
            const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
            const std::size_t path_max = a.len > sizeof(sa_family_t) ? a.len - sizeof(sa_family_t) : 0;
            const std::string_view path(un->sun_path, ::strnlen(un->sun_path, std::min(path_max, sizeof(un->sun_path))));
            r = fmt::format_to_n(out.data(), out.size(), "{}", path);
            break;
        }
        default: r = fmt::format_to_n(out.data(), out.size(), "unknown"); break;
    }
    return {out.data(), std::min(r.size, out.size())};
}

namespace {

// Whether a close code may be sent by a peer.
[[nodiscard]] constexpr bool acceptedCloseCode(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || code >= 3000;
}

// What a close frame from the peer gets in reply. false: the dispatch ends.
[[nodiscard]] Result<void> answerClose(Conn& conn, std::span<const std::byte> payload) noexcept {
    if (payload.empty()) {
        return conn.close();
    }
    if (payload.size() == 1) {
        return conn.writeFramed(CLOSE_PROTOCOL_ERROR);
    }
    const auto code = static_cast<std::uint16_t>((std::to_integer<unsigned>(payload[0]) << 8) |
                                                 std::to_integer<unsigned>(payload[1]));
    if (!acceptedCloseCode(code)) {
        return conn.writeFramed(CLOSE_PROTOCOL_ERROR);
    }
    if (payload.size() == 2) {
        return conn.writeFramed(CLOSE_NORMAL);
    }
    if (!isValidUtf8(payload.subspan(2))) {
        return conn.writeFramed(CLOSE_PROTOCOL_ERROR);
    }
    return conn.close();
}

// Handles one message; false when the dispatch must end (a close frame).
[[nodiscard]] Result<bool> handleMessage(HandlerConn& hc, const proto::Message& msg) noexcept {
    switch (msg.type) {
        case proto::Message::Type::pong: return true;
        case proto::Message::Type::ping:
            if (msg.data.empty()) {
                TRY(hc.conn.writeFramed(EMPTY_PONG));
            } else {
                TRY(hc.conn.writeFrame(proto::OpCode::pong, msg.data));
            }
            return true;
        case proto::Message::Type::close: TRY(answerClose(hc.conn, msg.data)); return false;
        case proto::Message::Type::text:
        case proto::Message::Type::binary:
            if (hc.handler) {
                TRY(hc.handler->clientMessage(msg.data));
            }
            return true;
    }
    return true;
}

[[nodiscard]] bool sendsProtocolError(Error err) noexcept {
    return err == Error::LargeControl || err == Error::ReservedFlags || err == Error::CompressionDisabled ||
           err == Error::CompressionError;
}

}  // namespace

// --- WorkerState ---

Result<void> WorkerState::init(std::pmr::memory_resource* allocator, const Config& cfg) noexcept {
    const auto& hs = cfg.handshake;
    handshake_pool = TRY(handshake::Pool::init(allocator, hs.count.value_or(kDefaultHandshakeCount),
                                                hs.max_size.value_or(kDefaultHandshakeSize),
                                                hs.max_headers.value_or(kDefaultMaxHeaders),
                                                hs.max_res_headers.value_or(kDefaultMaxResHeaders)));
    const std::uint64_t max_message = cfg.max_message_size.value_or(DEFAULT_MAX_MESSAGE_SIZE);
    const std::uint64_t large_size =
        cfg.buffers.large_size
            ? *cfg.buffers.large_size
            : std::min(cfg.buffers.small_size.value_or(DEFAULT_BUFFER_SIZE) * 2, max_message);
    const buffer::Config provider_config{
        .count = cfg.buffers.large_pool.value_or(kDefaultLargePool),
        .size = large_size,
        .max = max_message,
    };
    if (auto res = buffer_provider.init(allocator, provider_config); !res) {
        handshake_pool->deinit();
        handshake_pool = nullptr;
        return res;
    }
    config = cfg;
    return {};
}

void WorkerState::deinit() noexcept {
    if (handshake_pool != nullptr) {
        handshake_pool->deinit();
        handshake_pool = nullptr;
    }
    buffer_provider.deinit();
}

// --- Conn ---

Result<void> Conn::sendAllLocked(std::span<iovec> ranges) noexcept {
    if (isClosed() || torn_) {
        return fail(Error::Closed);
    }
    std::size_t i = 0;
    bool wrote = false;
    while (i < ranges.size() && ranges[i].iov_len == 0) {
        ++i;
    }
    while (i < ranges.size()) {
        msghdr msg{};
        msg.msg_iov = ranges.data() + i;
        msg.msg_iovlen = ranges.size() - i;
        const ssize_t n = ::sendmsg(stream, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const Error err = lastError();
            // Part of a frame is out: another frame would land inside its
            // payload, so nothing more goes on this stream.
            torn_ = wrote;
            return fail(err);
        }
        wrote = wrote || n > 0;
        auto left = static_cast<std::size_t>(n);
        while (i < ranges.size() && left >= ranges[i].iov_len) {
            left -= ranges[i].iov_len;
            ++i;
        }
        if (i < ranges.size()) {
            ranges[i].iov_base = static_cast<char*>(ranges[i].iov_base) + left;
            ranges[i].iov_len -= left;
        }
    }
    return {};
}

Result<void> Conn::writeFramed(std::span<const std::byte> frame) noexcept {
    iovec range{const_cast<std::byte*>(frame.data()), frame.size()};
    std::scoped_lock guard(lock);
    return sendAllLocked({&range, 1});
}

Result<void> Conn::writeAllIOVec(std::span<iovec> ranges) noexcept {
    std::scoped_lock guard(lock);
    return sendAllLocked(ranges);
}

Result<void> Conn::writeFrame(proto::OpCode op, std::span<const std::byte> payload) noexcept {
    std::array<std::byte, 10> header_buf;
    const std::span<std::byte> header = proto::writeFrameHeader(header_buf, op, payload.size(), false);
    if (payload.empty()) {
        return writeFramed(header);
    }
    std::array<iovec, 2> ranges{{{header.data(), header.size()},
                                 {const_cast<std::byte*>(payload.data()), payload.size()}}};
    return writeAllIOVec(ranges);
}

Result<void> Conn::close(CloseOpts opts) noexcept {
    if (isClosed()) {
        return {};
    }
    Result<void> res;
    const std::array<std::byte, 2> code{std::byte{static_cast<std::uint8_t>(opts.code >> 8)},
                                        std::byte{static_cast<std::uint8_t>(opts.code)}};
    if (opts.reason.empty()) {
        res = writeFrame(proto::OpCode::close, code);
    } else if (opts.reason.size() > kMaxCloseReason) {
        res = fail(Error::ReasonTooLong);
    } else {
        std::array<std::byte, 4> header{std::byte{0x88}, std::byte{static_cast<std::uint8_t>(opts.reason.size() + 2)},
                                        code[0], code[1]};
        std::array<iovec, 2> ranges{{{header.data(), header.size()},
                                     {const_cast<char*>(opts.reason.data()), opts.reason.size()}}};
        res = writeAllIOVec(ranges);
    }
    closeSocket();
    return res;
}

void Conn::closeSocket() noexcept {
    if (_closed.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // A write in progress finishes first; later ones see _closed and stop.
    std::scoped_lock guard(lock);
    ::close(stream);
}

// --- List ---

void List::append(HandlerConn& hc) noexcept {
    hc.next = nullptr;
    hc.prev = tail;
    if (tail != nullptr) {
        tail->next = &hc;
    } else {
        head = &hc;
    }
    tail = &hc;
    ++len;
}

void List::remove(HandlerConn& hc) noexcept {
    if (hc.prev != nullptr) {
        hc.prev->next = hc.next;
    } else {
        head = hc.next;
    }
    if (hc.next != nullptr) {
        hc.next->prev = hc.prev;
    } else {
        tail = hc.prev;
    }
    hc.prev = hc.next = nullptr;
    --len;
}

// --- ConnManager ---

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
    HandlerConn* slot = TRY(pool->take());
    auto* hc = ::new (slot) HandlerConn(state, fd, peer);
    hc->handler.emplace();
    hc->compression = compression;
    (state == HandlerConn::State::active ? active : pending).append(*hc);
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
        std::pmr::vector<std::byte>().swap(comp->writer);
    }
    std::scoped_lock guard(lock);
    (hc.state == HandlerConn::State::active ? active : pending).remove(hc);
    if (comp != nullptr) {
        comp->~Compression();
        compression_pool->give(comp);
    }
    hc.~HandlerConn();
    pool->give(&hc);
}

void ConnManager::shutdown(NonBlockingBase& base) noexcept {
    std::scoped_lock guard(lock);
    shutdownList(active.head, base);
    shutdownList(pending.head, base);
}

void ConnManager::shutdownList(HandlerConn* first, NonBlockingBase& base) noexcept {
    for (HandlerConn* hc = first; hc != nullptr; hc = hc->next) {
        base.shutdownCleanup(*hc);
    }
}

// --- NonBlockingBase ---

Result<void> NonBlockingBase::init(std::pmr::memory_resource* alloc, WorkerState& state) noexcept {
    const Config& cfg = state.config;
    conn_manager.init(alloc, cfg.compression);
    std::uint64_t small = cfg.buffers.small_size.value_or(DEFAULT_BUFFER_SIZE);
    // A static buffer below the reader's minimum could not hold a frame
    // header; such a size means "no preference" and gets the default.
    if (small < proto::Reader::kMinStaticSize) {
        small = DEFAULT_BUFFER_SIZE;
    }
    if (cfg.buffers.small_pool) {
        if (auto res = small_buffer_pool.emplace().init(alloc, *cfg.buffers.small_pool, small); !res) {
            small_buffer_pool.reset();
            conn_manager.deinit();
            return res;
        }
    }
    allocator = alloc;
    buffer_provider = &state.buffer_provider;
    connection_buffer_size = small;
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
        log::err<log::Scope::websocket>("({}) error processing client message: {}", Peer{hc.conn.address},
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
            std::byte* raw = buffer::allocBytes(allocator, connection_buffer_size);
            if (raw == nullptr) {
                return fail(Error::OutOfMemory);
            }
            static_buf = {raw, connection_buffer_size};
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

// --- dispatch ---

bool handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator, FixedBufferResource& scratch) noexcept {
    auto res = _handleClientData(hc, allocator, scratch);
    if (!res) {
        log::warn<log::Scope::websocket>("({}) uncaugh error handling incoming data: {}", Peer{hc.conn.address},
                                         res.error());
        return false;
    }
    return *res;
}

Result<bool> _handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator,
                               FixedBufferResource& scratch) noexcept {
    // Handlers of this server take the message bytes only.
    (void)allocator;
    (void)scratch;
    proto::Reader& reader = *hc.reader;
    if (auto filled = reader.fill(hc.socket); !filled) {
        const Error err = filled.error();
        if (err == Error::BrokenPipe || err == Error::Closed || err == Error::ConnectionResetByPeer) {
            log::debug<log::Scope::websocket>("({}) connection closed: {}", Peer{hc.conn.address}, err);
        } else {
            log::warn<log::Scope::websocket>("({}) error reading from connection: {}", Peer{hc.conn.address}, err);
        }
        return false;
    }
    for (;;) {
        auto next = reader.read();
        if (!next) {
            if (sendsProtocolError(next.error())) {
                (void)hc.conn.writeFramed(CLOSE_PROTOCOL_ERROR);
            }
            log::debug<log::Scope::websocket>("({}) invalid websocket packet: {}", Peer{hc.conn.address},
                                              next.error());
            return false;
        }
        if (!*next) {
            return true;
        }
        const proto::Reader::Read got = **next;
        log::debug<log::Scope::websocket>("({}) received {} message", Peer{hc.conn.address},
                                          proto::typeName(got.message.type));
        const Result<bool> handled = handleMessage(hc, got.message);
        reader.done(got.message.type);
        if (!handled) {
            return fail(handled.error());
        }
        if (!*handled || hc.conn.isClosed()) {
            return false;
        }
        if (!got.more) {
            return true;
        }
    }
}

}  // namespace tarvik::websocket::server
