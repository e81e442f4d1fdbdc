/*
 * Reads WebSocket frames from a socket into a per-connection buffer, unmasks them, reassembles
 * fragmented messages and inflates compressed payloads; it also writes outgoing frame headers.
 * Reader keeps unread bytes in [start, pos) of a static buffer. A frame longer than that buffer
 * moves to one large provider buffer, and restoreStatic goes back once that frame is taken. A
 * returned message's bytes point into the reader's buffer, its fragment or its decompress writer,
 * so they hold only until done or the next read.
 */
#include <websocket/proto.hpp>

#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <tarvik/assert.hpp>

namespace tarvik::websocket::proto {

namespace {

// Bits of the first header byte: FIN, RSV1 (marks a compressed message), all three RSV bits, and
// RSV2 with RSV3. Control payloads stop at 125 bytes, the most the one-byte length form holds.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv1 = 0x40;
constexpr std::uint8_t kRsvAll = 0x70;
constexpr std::uint8_t kRsv23 = 0x30;
constexpr std::size_t kInflateChunk = 4096;
constexpr std::size_t kMaxControlPayload = 125;

[[nodiscard]] std::uint64_t loadBigEndian(const std::byte* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
    }
    return v;
}

enum class Opcode : std::uint8_t { continuation, text, binary, close, ping, pong };

// The opcode is the low four bits. Values 3–7 and 11–15 give nullopt, which takeFrame rejects as
// InvalidMessageType.
[[nodiscard]] std::optional<Opcode> decodeOpcode(std::uint8_t b0) noexcept {
    switch (b0 & 0x0F) {
        case 0: return Opcode::continuation;
        case 1: return Opcode::text;
        case 2: return Opcode::binary;
        case 8: return Opcode::close;
        case 9: return Opcode::ping;
        case 10: return Opcode::pong;
        default: return std::nullopt;
    }
}

[[nodiscard]] Message::Type messageType(Opcode op) noexcept {
    switch (op) {
        case Opcode::text: return Message::Type::text;
        case Opcode::binary: return Message::Type::binary;
        case Opcode::close: return Message::Type::close;
        case Opcode::ping: return Message::Type::ping;
        case Opcode::pong: return Message::Type::pong;
        case Opcode::continuation: break;
    }
    panic("a continuation has no message type of its own");
}

[[nodiscard]] bool isControl(Opcode op) noexcept {
    return op == Opcode::close || op == Opcode::ping || op == Opcode::pong;
}

}  // namespace

std::string_view typeName(Message::Type type) noexcept {
    switch (type) {
        case Message::Type::text: return "text";
        case Message::Type::binary: return "binary";
        case Message::Type::close: return "close";
        case Message::Type::ping: return "ping";
        case Message::Type::pong: return "pong";
    }
    return "unknown";
}

void simpleMask(std::span<const std::byte, 4> key, std::span<std::byte> payload) noexcept {
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] ^= key[i & 3];
    }
}

void mask(std::span<const std::byte, 4> key, std::span<std::byte> payload) noexcept {
    // Eight bytes at a time: the key repeats every four, so a word of the key
    // twice lines up with every word of the payload from its first byte.
    std::uint32_t k4 = 0;
    std::memcpy(&k4, key.data(), 4);
    const std::uint64_t k8 = (std::uint64_t{k4} << 32) | k4;
    std::size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, payload.data() + i, 8);
        w ^= k8;
        std::memcpy(payload.data() + i, &w, 8);
    }
    simpleMask(key, payload.subspan(i));
    // simpleMask counts from its own first byte: i is a multiple of 4.
}

std::span<std::byte> writeFrameHeader(std::span<std::byte, 10> out, OpCode op, std::uint64_t length,
                                      bool compressed) noexcept {
    out[0] = std::byte{static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | (compressed ? kRsv1 : 0))};
    // Up to 125 fits the second byte, up to 65535 uses 126 plus two big-endian bytes, and anything
    // larger uses 127 plus eight. Example: 300 gives 126, 0x01, 0x2C, a 4-byte header. The mask
    // bit is never set.
    if (length <= 125) {
        out[1] = std::byte{static_cast<std::uint8_t>(length)};
        return out.first(2);
    }
    if (length <= 0xFFFF) {
        out[1] = std::byte{126};
        out[2] = std::byte{static_cast<std::uint8_t>(length >> 8)};
        out[3] = std::byte{static_cast<std::uint8_t>(length)};
        return out.first(4);
    }
    out[1] = std::byte{127};
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = std::byte{static_cast<std::uint8_t>(length >> (56 - 8 * i))};
    }
    return out.first(10);
}

// --- Fragmented ---

Result<Fragmented> Fragmented::init(buffer::Provider& provider, bool compressed, Message::Type type,
                                    std::span<const std::byte> first) noexcept {
    // max is the provider's max_buffer_size, which add and last enforce over the whole message.
    Fragmented f(provider.max_buffer_size, compressed, type, provider.allocator);
    try {
        f.buf.reserve(first.size() * 2);
        f.buf.insert(f.buf.end(), first.begin(), first.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Error::OutOfMemory);
    }
    return f;
}

Result<void> Fragmented::add(std::span<const std::byte> payload) noexcept {
    // Testing payload.size() > max first keeps max - payload.size() from wrapping. On TooLarge the
    // buffer keeps what it had.
    if (payload.size() > max || buf.size() > max - payload.size()) {
        return fail(Error::TooLarge);
    }
    try {
        buf.insert(buf.end(), payload.begin(), payload.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

Result<std::span<const std::byte>> Fragmented::last(std::span<const std::byte> payload) noexcept {
    if (payload.size() > max || buf.size() > max - payload.size()) {
        return fail(Error::TooLarge);
    }
    try {
        buf.reserve(buf.size() + payload.size());
        buf.insert(buf.end(), payload.begin(), payload.end());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // The span covers every fragment and lives in this Fragmented, valid until the fragment is
    // reset.
    return std::span<const std::byte>(buf);
}

// --- Reader ---

Reader::Reader(std::span<std::byte> static_buf, buffer::Provider& provider,
               const std::optional<Compression>& compression) noexcept
    : buf{static_buf, buffer::Buffer::Type::static_},
      static_(static_buf),
      large_buffer_provider(&provider),
      allow_compressed(compression.has_value()) {
    TARVIK_ASSERT(static_buf.size() >= kMinStaticSize);
}

Result<void> Reader::fill(int fd) noexcept {
    if (pos == buf.data.size() && start > 0) {
        // Unreachable through the compaction in makeRoom and restoreStatic;
        // kept so a full buffer can never be mistaken for a closed peer.
        std::memmove(buf.data.data(), buf.data.data() + start, pos - start);
        pos -= start;
        start = 0;
    }
    TARVIK_ASSERT(pos < buf.data.size());
    for (;;) {
        // Reads once into [pos, end of buffer). EINTR retries, zero bytes means the peer closed,
        // and any other errno comes back through lastError.
        const ssize_t n = ::recv(fd, buf.data.data() + pos, buf.data.size() - pos, 0);
        if (n > 0) {
            pos += static_cast<std::size_t>(n);
            return {};
        }
        if (n == 0) {
            return fail(Error::Closed);
        }
        if (errno != EINTR) {
            return fail(lastError());
        }
    }
}

// Returns nullopt when no whole frame is buffered, or when a non-final fragment has nothing after
// it. A final frame returns with more set when another frame's bytes already wait. Fragment
// payloads are copied into Fragmented, which lets restoreStatic move or drop the buffer.
Result<std::optional<Reader::Read>> Reader::read() noexcept {
    for (;;) {
        if (!TRY(bufferFrame())) {
            return std::nullopt;
        }
        const Frame frame = TRY(takeFrame());
        if (frame.fin) {
            const Message message = TRY(finishMessage(frame));
            return Read{frame.more, message};
        }
        TRY(addFragment(frame));
        restoreStatic();
        if (!frame.more) {
            return std::nullopt;
        }
    }
}

Result<bool> Reader::bufferFrame() noexcept {
    if (pos - start < 2) {
        return false;
    }
    // message_len 0 means no header is parsed yet. Once set, it holds the full frame length across
    // fills until takeFrame clears it. Example: ext_len 2, masked, payload 256 gives a header of 2
    // + 2 + 4 = 8 and message_len 264.
    if (message_len == 0) {
        const std::byte* f = buf.data.data() + start;
        const PayloadMeta meta = payloadMeta(std::to_integer<std::uint8_t>(f[1]));
        const std::size_t received = pos - start;
        if (received < 2u + meta.ext_len) {
            return false;
        }
        const std::uint64_t payload_len =
            meta.ext_len == 0 ? std::to_integer<std::uint64_t>(f[1]) & 0x7F : loadBigEndian(f + 2, meta.ext_len);
        const std::uint64_t header_len = 2u + meta.ext_len + (meta.masked ? 4u : 0u);
        if (payload_len > std::numeric_limits<std::uint64_t>::max() - header_len) {
            return fail(Error::TooLarge);
        }
        message_len = payload_len + header_len;
        TRY(makeRoom(received));
    }
    return pos - start >= message_len;
}

Result<void> Reader::makeRoom(std::size_t received) noexcept {
    const std::byte* f = buf.data.data() + start;
    // The large buffer is exactly message_len, and received is smaller, so it holds just this
    // frame. takeFrame then leaves pos and start at 0, as restoreStatic asserts. On failure the
    // buffered bytes are dropped.
    if (message_len > buf.data.size()) {
        auto large = large_buffer_provider->alloc(message_len);
        if (!large) {
            releaseLarge();
            pos = start = 0;
            return fail(large.error());
        }
        std::memcpy(large->data.data(), f, received);
        large_buffer_provider->release(buf);
        buf = *large;
        start = 0;
        pos = received;
    } else if (start > 0 && buf.data.size() - start < message_len) {
        std::memmove(buf.data.data(), f, received);
        start = 0;
        pos = received;
    }
    return {};
}

Result<Reader::Frame> Reader::takeFrame() noexcept {
    const std::size_t frame_len = message_len;
    message_len = 0;

    std::byte* f = buf.data.data() + start;
    const auto b0 = std::to_integer<std::uint8_t>(f[0]);
    const PayloadMeta meta = payloadMeta(std::to_integer<std::uint8_t>(f[1]));
    const std::optional<Opcode> op = decodeOpcode(b0);
    if (!op) {
        return fail(Error::InvalidMessageType);
    }
    const bool continuation = *op == Opcode::continuation;
    // RSV1 passes only when compression was negotiated, and only on a message's first frame. RSV2
    // and RSV3 always fail, so a continuation with 0x40 set gets ReservedFlags.
    const std::uint8_t forbidden = (!allow_compressed || continuation) ? kRsvAll : kRsv23;
    if ((b0 & forbidden) != 0) {
        return fail(Error::ReservedFlags);
    }
    const bool control = isControl(*op);
    // A control frame must use the one-byte length form; any extended length is rejected.
    if (control && meta.ext_len != 0) {
        return fail(Error::LargeControl);
    }
    const std::size_t header_len = 2u + meta.ext_len + (meta.masked ? 4u : 0u);
    const std::span<std::byte> payload(f + header_len, frame_len - header_len);
    if (meta.masked) {
        mask(std::span<const std::byte, 4>(f + 2 + meta.ext_len, 4), payload);
    }

    // When no bytes follow this frame, pos and start go back to 0, so the next fill starts at the
    // buffer's front.
    const std::size_t next = start + frame_len;
    bool more = false;
    if (next == pos) {
        pos = start = 0;
    } else {
        start = next;
        more = true;
    }
    return Frame{
        .fin = (b0 & kFin) != 0,
        .control = control,
        .compressed = (b0 & kRsv1) != 0,
        .more = more,
        .type = continuation ? std::nullopt : std::optional<Message::Type>(messageType(*op)),
        .payload = payload,
    };
}

Result<Message> Reader::finishMessage(const Frame& frame) noexcept {
    if (!frame.type) {
        if (!fragment) {
            return fail(Error::UnfragmentedContinuation);
        }
        std::span<const std::byte> data = TRY(fragment->last(frame.payload));
        if (fragment->compressed) {
            data = TRY(decompress(data));
        }
        return Message{fragment->type, data};
    }
    // A control frame may sit between a data message's fragments and is returned on its own. A new
    // text or binary frame while a message is open is an error.
    if (!frame.control && fragment) {
        return fail(Error::NestedFragment);
    }
    std::span<const std::byte> data = frame.payload;
    if (frame.compressed) {
        data = TRY(decompress(data));
        if (frame.control && data.size() > kMaxControlPayload) {
            // A control reply echoes its payload and must fit the short length form.
            decompress_writer.reset();
            return fail(Error::LargeControl);
        }
    }
    return Message{*frame.type, data};
}

Result<void> Reader::addFragment(const Frame& frame) noexcept {
    if (!frame.type) {
        if (!fragment) {
            return fail(Error::UnfragmentedContinuation);
        }
        return fragment->add(frame.payload);
    }
    if (frame.control) {
        return fail(Error::FragmentedControl);
    }
    if (fragment) {
        return fail(Error::NestedFragment);
    }
    // Fragmented copies the first payload, so this frame's bytes in buf may be moved or released
    // right after.
    fragment.emplace(TRY(Fragmented::init(*large_buffer_provider, frame.compressed, *frame.type, frame.payload)));
    return {};
}

void Reader::releaseLarge() noexcept {
    large_buffer_provider->release(buf);  // a static buffer is left alone
    buf = {static_, buffer::Buffer::Type::static_};
}

void Reader::restoreStatic() noexcept {
    if (buf.type != buffer::Buffer::Type::static_) {
        TARVIK_ASSERT(pos == 0 && start == 0);
        releaseLarge();
        return;
    }
    // Compacts only once the consumed front passes half the static buffer. With 4096 bytes, start
    // 2100 moves the rest to the front; start 2000 does not.
    if (start > static_.size() / 2) {
        std::memmove(static_.data(), static_.data() + start, pos - start);
        pos -= start;
        start = 0;
    }
}

// Control messages can arrive mid-message, so only a finished text or binary message ends the
// fragment. The inflated bytes are freed, and the buffer is compacted or returned to static.
void Reader::done(Message::Type type) noexcept {
    if (type == Message::Type::text || type == Message::Type::binary) {
        fragment.reset();
    }
    decompress_writer.reset();
    restoreStatic();
}

bool Reader::isEmpty() const noexcept {
    return pos == 0 && !fragment && buf.type == buffer::Buffer::Type::static_;
}

void Reader::deinit() noexcept {
    fragment.reset();
    decompress_writer.reset();
    releaseLarge();
    pos = start = 0;
    message_len = 0;
}

namespace {

// One raw DEFLATE stream (no zlib header, a fresh 32 KiB window), ended when
// it goes out of scope.
class Inflater {
public:
    enum class Step { more, ended, failed };

    // windowBits -15 asks zlib for raw DEFLATE with a 2^15-byte window. A failed init leaves
    // started false, which decompress reports as CompressionError.
    Inflater() noexcept : started_(inflateInit2(&zs_, -15) == Z_OK) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (started_) {
            inflateEnd(&zs_);
        }
    }

    [[nodiscard]] bool started() const noexcept { return started_; }
    // Whether the stream stands between two blocks.
    [[nodiscard]] bool betweenBlocks() const noexcept { return (zs_.data_type & 128) != 0; }

    // Inflates all of `input` into `out`: more (all taken, the stream goes
    // on), ended (the final block ended) or failed (corrupt data, or `out`
    // cannot take more).
    [[nodiscard]] Step pump(std::span<const std::byte> input, buffer::Writer& out) noexcept {
        std::array<std::byte, kInflateChunk> chunk;
        while (true) {
            // Input goes to zlib in pieces of at most uInt's maximum, and output leaves in 4 KiB
            // chunks appended to out. A failed writeAll, such as one past max_buffer_size, gives
            // failed, which bounds the inflated size.
            if (zs_.avail_in == 0 && !input.empty()) {
                const std::size_t take = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
                zs_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(input.data()));
                zs_.avail_in = static_cast<uInt>(take);
                input = input.subspan(take);
            }
            zs_.next_out = reinterpret_cast<Bytef*>(chunk.data());
            zs_.avail_out = static_cast<uInt>(chunk.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            const std::size_t produced = chunk.size() - zs_.avail_out;
            if (produced > 0 && !out.writeAll(std::span(chunk).first(produced))) {
                return Step::failed;
            }
            if (rc == Z_STREAM_END) {
                return Step::ended;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return Step::failed;
            }
            if (zs_.avail_in == 0 && input.empty() && zs_.avail_out != 0) {
                return Step::more;  // all input taken, all output given
            }
            if (rc == Z_BUF_ERROR && zs_.avail_in != 0 && zs_.avail_out != 0) {
                return Step::failed;  // no progress possible
            }
        }
    }

private:
    z_stream zs_{};
    bool started_;
};

// Whether `payload` inflates into `out` as one whole message.
//
// Peers end a message with a sync flush and leave out its last four bytes
// (the length words of an empty stored block whose header bits end the
// payload); they go back in after the payload. A payload that ends in a final
// block ends the stream before them; one that already ends between two blocks
// (an empty payload, or a sender that kept the four bytes) needs none.
// Otherwise the message is whole only when the four bytes leave the stream
// between two blocks: a payload cut inside a block has swallowed them as block
// data.
[[nodiscard]] bool inflateMessage(Inflater& inflater, std::span<const std::byte> payload,
                                  buffer::Writer& out) noexcept {
    static constexpr std::array<std::byte, 4> kTail{std::byte{0x00}, std::byte{0x00}, std::byte{0xFF},
                                                    std::byte{0xFF}};
    switch (inflater.pump(payload, out)) {
        case Inflater::Step::ended: return true;
        case Inflater::Step::failed: return false;
        case Inflater::Step::more: break;
    }
    if (payload.empty() || inflater.betweenBlocks()) {
        return true;
    }
    switch (inflater.pump(kTail, out)) {
        case Inflater::Step::ended: return true;
        case Inflater::Step::failed: return false;
        case Inflater::Step::more: break;
    }
    return inflater.betweenBlocks();
}

}  // namespace

Result<buffer::Writer*> Reader::startInflatedMessage(std::size_t payload_size) noexcept {
    buffer::Provider& provider = *large_buffer_provider;
    std::span<std::byte> initial;
    bool pooled = false;
    // A payload smaller than the pool buffers starts in a pooled buffer, or in a fresh same-size
    // one flagged pooled. A larger payload gets 1.25 times its size: 8000 bytes → 10000. The
    // writer grows past either as needed. With pool_buffer_size 0, the else branch always runs.
    if (payload_size < provider.pool_buffer_size) {
        initial = TRY(provider.pool.acquireOrCreate());
        pooled = true;
    } else {
        const auto size = static_cast<std::size_t>(static_cast<double>(payload_size) * 1.25);
        initial = TRY(buffer::allocBytes(provider.allocator, size));
    }
    // emplace replaces any earlier writer and frees its bytes; scratch_ becomes the new writer's
    // own buffer.
    return &decompress_writer.emplace(initial, pooled, provider, std::span<char>(scratch_));
}

Result<std::span<const std::byte>> Reader::decompress(std::span<const std::byte> payload) noexcept {
    buffer::Writer& out = *TRY(startInflatedMessage(payload.size()));
    // Each message gets a new Inflater, so no window carries over between messages. The returned
    // span lives in decompress_writer until done, deinit or the next decompress.
    Inflater inflater;
    if (!inflater.started() || !inflateMessage(inflater, payload, out)) {
        decompress_writer.reset();
        return fail(Error::CompressionError);
    }
    return std::span<const std::byte>(out.written());
}

}  // namespace tarvik::websocket::proto
