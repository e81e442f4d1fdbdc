/*
 * Sends WebSocket frames on one connection's socket and closes that socket. writeFrame builds a
 * header with proto::writeFrameHeader. writeFramed sends bytes that are already a whole frame.
 * Both paths take `lock` and end in sendAllLocked, so each frame goes out in one piece while no
 * other writer runs. close sends a close frame with a code and an optional reason, then calls
 * closeSocket, which closes the descriptor once and waits for any write in progress.
 */
#include <websocket/server/conn.hpp>

#include <unistd.h>

#include <array>

#include <tarvik/io.hpp>

namespace tarvik::websocket::server {

namespace {

// Control frame payloads hold at most 125 bytes, and two of them carry the close code, which
// leaves 123 for the reason.
constexpr std::size_t kMaxCloseReason = 123;

}  // namespace

// The caller must hold `lock`. Once the connection is closed or a frame went out only in part,
// every later send fails with Closed.
Result<void> Conn::sendAllLocked(std::span<iovec> ranges) noexcept {
    if (isClosed() || torn_) {
        return fail(Error::Closed);
    }
    // The total is summed before the send because `left` is read afterwards as the part still
    // unsent.
    std::size_t total = 0;
    for (const iovec& r : ranges) {
        total += r.iov_len;
    }
    std::span<iovec> left = ranges;
    auto sent = io::sendAll(stream, left);
    if (!sent) {
        std::size_t unsent = 0;
        for (const iovec& r : left) {
            unsent += r.iov_len;
        }
        // Part of a frame is out: another frame would land inside its
        // payload, so nothing more goes on this stream.
        torn_ = unsent < total;
    }
    return sent;
}

Result<void> Conn::writeFramed(std::span<const std::byte> frame) noexcept {
    // iovec takes a non-const pointer, so the const is cast away here.
    iovec range{const_cast<std::byte*>(frame.data()), frame.size()};
    std::scoped_lock guard(lock);
    return sendAllLocked({&range, 1});
}

Result<void> Conn::writeAllIOVec(std::span<iovec> ranges) noexcept {
    std::scoped_lock guard(lock);
    return sendAllLocked(ranges);
}

Result<void> Conn::writeFrame(proto::OpCode op, std::span<const std::byte> payload) noexcept {
    // Ten bytes fit the longest unmasked header: two bytes plus an 8-byte extended length.
    std::array<std::byte, 10> header_buf;
    const std::span<std::byte> header = proto::writeFrameHeader(header_buf, op, payload.size(), false);
    if (payload.empty()) {
        return writeFramed(header);
    }
    // Header and payload go out in one locked gathered send, so no other frame can fall between
    // them.
    std::array<iovec, 2> ranges{{{header.data(), header.size()},
                                 {const_cast<std::byte*>(payload.data()), payload.size()}}};
    return writeAllIOVec(ranges);
}

Result<void> Conn::close(CloseOpts opts) noexcept {
    // A second close sends nothing and succeeds.
    if (isClosed()) {
        return {};
    }
    Result<void> res;
    // The close code is written big-endian, so 1000 becomes the bytes 0x03 0xE8.
    const std::array<std::byte, 2> code{std::byte{static_cast<std::uint8_t>(opts.code >> 8)},
                                        std::byte{static_cast<std::uint8_t>(opts.code)}};
    if (opts.reason.empty()) {
        res = writeFrame(proto::OpCode::close, code);
    } else if (opts.reason.size() > kMaxCloseReason) {
        res = fail(Error::ReasonTooLong);
    } else {
        // 0x88 is FIN plus the close opcode. The length byte is the reason plus two, so a 5-byte
        // reason gives 7, and this never exceeds 125.
        std::array<std::byte, 4> header{std::byte{0x88}, std::byte{static_cast<std::uint8_t>(opts.reason.size() + 2)},
                                        code[0], code[1]};
        std::array<iovec, 2> ranges{{{header.data(), header.size()},
                                     {const_cast<char*>(opts.reason.data()), opts.reason.size()}}};
        res = writeAllIOVec(ranges);
    }
    // The socket is closed whatever the send returned, including ReasonTooLong.
    closeSocket();
    return res;
}

void Conn::closeSocket() noexcept {
    // The exchange lets only the first caller go on, so the descriptor is closed once.
    if (_closed.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // A write in progress finishes first; later ones see _closed and stop.
    std::scoped_lock guard(lock);
    ::close(stream);
}

}  // namespace tarvik::websocket::server
