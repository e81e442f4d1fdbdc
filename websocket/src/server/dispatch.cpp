/*
 * Reads incoming frames for one connection and acts on each one. A ping gets a pong, a pong is
 * ignored, text and binary go to the handler, and a close frame is answered and ends the dispatch.
 * handleClientData wraps _handleClientData: it logs an error that escapes and turns it into false.
 * True means keep the connection, false means drop it. _handleClientData fills the reader from the
 * socket once, then reads messages until none is complete or `more` is false, and calls
 * reader.done after each one.
 */
#include <websocket/server/dispatch.hpp>

#include <tarvik/fixed_buffer_resource.hpp>
#include <tarvik/log.hpp>
#include <websocket/proto.hpp>
#include <websocket/server/peer_address.hpp>
#include <websocket/websocket.hpp>

namespace tarvik::websocket::server {

namespace {

// Whether a close code may be sent by a peer.
[[nodiscard]] constexpr bool acceptedCloseCode(std::uint16_t code) noexcept {
    // Codes 1004–1006 and 1014–2999 are refused. For example, 1005 gets a protocol error, while
    // 1011 and 4000 are accepted.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || code >= 3000;
}

// Replies to a close frame from the peer; the dispatch ends after it whatever
// the reply was. The write error of the reply.
[[nodiscard]] Result<void> answerClose(Conn& conn, std::span<const std::byte> payload) noexcept {
    // An empty close is answered with conn.close() and its default options.
    if (payload.empty()) {
        return conn.close();
    }
    // One byte cannot hold the two-byte code.
    if (payload.size() == 1) {
        return conn.writeFramed(CLOSE_PROTOCOL_ERROR);
    }
    // The bytes 0x03 0xE8 give 1000.
    const auto code = static_cast<std::uint16_t>((std::to_integer<unsigned>(payload[0]) << 8) |
                                                 std::to_integer<unsigned>(payload[1]));
    if (!acceptedCloseCode(code)) {
        return conn.writeFramed(CLOSE_PROTOCOL_ERROR);
    }
    // With a code and no reason, a CLOSE_NORMAL frame is written. The socket is left open here,
    // and the caller ends the dispatch.
    if (payload.size() == 2) {
        return conn.writeFramed(CLOSE_NORMAL);
    }
    // The reason after the code must be valid UTF-8.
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
            // An empty ping is answered with the prebuilt EMPTY_PONG frame, so no header is built.
            if (msg.data.empty()) {
                TRY(hc.conn.writeFramed(EMPTY_PONG));
            } else {
                // The pong carries back the ping's payload.
                TRY(hc.conn.writeFrame(proto::OpCode::pong, msg.data));
            }
            return true;
        // A write error from the reply propagates. Otherwise false ends the loop.
        case proto::Message::Type::close: TRY(answerClose(hc.conn, msg.data)); return false;
        case proto::Message::Type::text:
        case proto::Message::Type::binary:
            // With no handler, data messages are dropped.
            if (hc.handler) {
                TRY(hc.handler->clientMessage(msg.data));
            }
            return true;
    }
    // Reached only when msg.type holds a value outside the listed cases.
    return true;
}

// These read errors get a protocol-error close frame before the connection is dropped. Any other
// error drops it silently.
[[nodiscard]] bool sendsProtocolError(Error err) noexcept {
    return err == Error::LargeControl || err == Error::ReservedFlags || err == Error::CompressionDisabled ||
           err == Error::CompressionError;
}

}  // namespace

bool handleClientData(HandlerConn& hc, std::pmr::memory_resource* allocator, FixedBufferResource& scratch) noexcept {
    auto res = _handleClientData(hc, allocator, scratch);
    if (!res) {
        log::warn<log::Scope::websocket>("({}) uncaugh error handling incoming data: {}", PeerAddress{hc.conn.address},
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
    // The socket is read once per call. Any fill error drops the connection: peer hang-ups are
    // logged at debug level and other errors as warnings.
    if (auto filled = reader.fill(hc.socket); !filled) {
        const Error err = filled.error();
        if (err == Error::BrokenPipe || err == Error::Closed || err == Error::ConnectionResetByPeer) {
            log::debug<log::Scope::websocket>("({}) connection closed: {}", PeerAddress{hc.conn.address}, err);
        } else {
            log::warn<log::Scope::websocket>("({}) error reading from connection: {}", PeerAddress{hc.conn.address}, err);
        }
        return false;
    }
    for (;;) {
        auto next = reader.read();
        if (!next) {
            if (sendsProtocolError(next.error())) {
                (void)hc.conn.writeFramed(CLOSE_PROTOCOL_ERROR);
            }
            log::debug<log::Scope::websocket>("({}) invalid websocket packet: {}", PeerAddress{hc.conn.address},
                                              next.error());
            return false;
        }
        // No complete message is buffered, so the connection is kept until more data arrives.
        if (!*next) {
            return true;
        }
        const proto::Reader::Read got = **next;
        log::debug<log::Scope::websocket>("({}) received {} message", PeerAddress{hc.conn.address},
                                          proto::typeName(got.message.type));
        const Result<bool> handled = handleMessage(hc, got.message);
        // done runs before any handler error is returned, so the reader hears about the message on
        // every path.
        reader.done(got.message.type);
        if (!handled) {
            return fail(handled.error());
        }
        // The loop also stops when handling the message closed the connection.
        if (!*handled || hc.conn.isClosed()) {
            return false;
        }
        // When `more` is false, the loop returns without calling read again.
        if (!got.more) {
            return true;
        }
    }
}

}  // namespace tarvik::websocket::server
