#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tarvik/error.hpp>
#include <websocket/buffer.hpp>
#include <websocket/websocket.hpp>

// The WebSocket frame format: the per-connection frame reader with fragment
// reassembly, unmasking and inflation, and the header of frames the server
// sends.
//
//   byte 0: FIN 0x80 | RSV1 0x40 (compressed) | RSV2 0x20 | RSV3 0x10 | opcode 0x0F
//   byte 1: MASK 0x80 | length code 0x7F (0-125 itself, 126: u16 follows, 127: u64 follows)
//   extended length (big-endian), masking key (4 bytes, when MASK), payload
namespace tarvik::websocket::proto {

// The first header byte of a frame the server sends, FIN included.
enum class OpCode : std::uint8_t {
    text = 0x81,
    binary = 0x82,
    close = 0x88,
    ping = 0x89,
    pong = 0x8A,
};

// One complete message. `data` stays valid until Reader::done.
struct Message {
    enum class Type : std::uint8_t { text = 0, binary = 1, close = 2, ping = 3, pong = 4 };
    Type type;
    std::span<const std::byte> data;
};

// "text", "binary", "close", "ping" or "pong".
[[nodiscard]] std::string_view typeName(Message::Type type) noexcept;

// What the second header byte says: a masking key follows, and the length of
// the extended payload length (0, 2 or 8).
struct PayloadMeta {
    bool masked;
    std::uint8_t ext_len;
};
[[nodiscard]] constexpr PayloadMeta payloadMeta(std::uint8_t b1) noexcept {
    const std::uint8_t code = b1 & 0x7F;
    return {(b1 & 0x80) != 0, static_cast<std::uint8_t>(code == 126 ? 2 : code == 127 ? 8 : 0)};
}

// Unmasks `payload` in place: byte i ^= key[i % 4].
void mask(std::span<const std::byte, 4> key, std::span<std::byte> payload) noexcept;
void simpleMask(std::span<const std::byte, 4> key, std::span<std::byte> payload) noexcept;

// Writes the header of an unmasked frame into `out` and returns the 2, 4 or
// 10 bytes written. `compressed` sets RSV1.
[[nodiscard]] std::span<std::byte> writeFrameHeader(std::span<std::byte, 10> out, OpCode op, std::uint64_t length,
                                                    bool compressed) noexcept;

// A message being assembled from fragments; its bytes come from the
// provider's allocator.
class Fragmented {
public:
    // Holds a copy of `first` with room for twice its length. OutOfMemory.
    [[nodiscard]] static Result<Fragmented> init(buffer::Provider& provider, bool compressed, Message::Type type,
                                                 std::span<const std::byte> first) noexcept;
    // Appends a middle fragment. TooLarge when the total would pass `max`; OutOfMemory.
    [[nodiscard]] Result<void> add(std::span<const std::byte> payload) noexcept;
    // Appends the final fragment and returns the whole message. TooLarge, OutOfMemory.
    [[nodiscard]] Result<std::span<const std::byte>> last(std::span<const std::byte> payload) noexcept;

    std::size_t max;
    bool compressed;
    Message::Type type;
    std::pmr::vector<std::byte> buf;

private:
    Fragmented(std::size_t max, bool compressed, Message::Type type, std::pmr::memory_resource* mr) noexcept
        : max(max), compressed(compressed), type(type), buf(mr) {}
};

// The frame reader of one connection, over a static buffer lent by its
// WebSocket worker. Per readable event: fill once, then read until it gives
// nothing or an error, calling done after each message and reading again
// only when `more` was true. After an error only deinit (or destruction).
// One thread at a time; the reader takes no lock.
class Reader {
public:
    // Smallest static buffer: compaction keeps at least half of it behind
    // `start`, and that half must hold the 10 bytes needed before a frame's
    // length is known.
    static constexpr std::size_t kMinStaticSize = 19;

    struct Read {
        bool more;  // bytes of a further frame follow: call read again after done
        Message message;
    };

    // `static_buf` stays its owner's; it must hold at least kMinStaticSize bytes.
    Reader(std::span<std::byte> static_buf, buffer::Provider& provider,
           const std::optional<Compression>& compression) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { deinit(); }

    // One read from `fd` into the free tail of the buffer. Closed when the
    // peer has closed (0 bytes); the socket's own error otherwise.
    [[nodiscard]] Result<void> fill(int fd) noexcept;
    // The next complete message, or none while more bytes are needed.
    // Errors: TooLarge, InvalidMessageType, ReservedFlags, LargeControl,
    // UnfragmentedContinuation, NestedFragment, FragmentedControl,
    // CompressionError, OutOfMemory.
    [[nodiscard]] Result<std::optional<Read>> read() noexcept;
    // Ends the message last returned (of `type`); may move buffered bytes.
    void done(Message::Type type) noexcept;
    // Nothing buffered, no fragment, the static buffer current.
    [[nodiscard]] bool isEmpty() const noexcept;
    // Releases the fragment, the inflated output and a large buffer.
    // The static buffer is left to its owner. Idempotent.
    void deinit() noexcept;

    [[nodiscard]] std::span<std::byte> staticBuffer() const noexcept { return static_; }

    buffer::Buffer buf;
    std::span<std::byte> static_;
    buffer::Provider* large_buffer_provider;
    std::size_t pos = 0;
    std::size_t start = 0;
    std::uint64_t message_len = 0;  // length of the frame whose header is parsed; 0 = none
    std::optional<Fragmented> fragment;
    bool allow_compressed;
    std::optional<buffer::Writer> decompress_writer;

private:
    // A complete frame, its header checked and its payload unmasked in place.
    struct Frame {
        bool fin;
        bool control;
        bool compressed;
        bool more;                           // bytes of a further frame follow it
        std::optional<Message::Type> type;  // absent for a continuation
        std::span<std::byte> payload;
    };

    // Parses the length of the next frame once its header is in, and makes
    // room for the whole frame (a large buffer, or the frame moved to the
    // front). true once every byte of the frame is buffered. TooLarge,
    // OutOfMemory.
    [[nodiscard]] Result<bool> bufferFrame() noexcept;
    // The room-making half of bufferFrame; `received` bytes of the frame are in.
    [[nodiscard]] Result<void> makeRoom(std::size_t received) noexcept;
    // Validates the buffered frame's header (opcode, reserved bits, control
    // length) in that order, unmasks the payload and steps past the frame.
    // InvalidMessageType, ReservedFlags, LargeControl.
    [[nodiscard]] Result<Frame> takeFrame() noexcept;
    // A final frame: the message it ends or is. UnfragmentedContinuation,
    // NestedFragment, TooLarge, CompressionError, LargeControl, OutOfMemory.
    [[nodiscard]] Result<Message> finishMessage(const Frame& frame) noexcept;
    // A non-final frame: starts or extends the fragmented message.
    // UnfragmentedContinuation, FragmentedControl, NestedFragment, TooLarge,
    // OutOfMemory.
    [[nodiscard]] Result<void> addFragment(const Frame& frame) noexcept;
    // Gives a large read buffer back and reads into the static one again.
    void releaseLarge() noexcept;
    void restoreStatic() noexcept;
    // The writer a compressed message inflates into: a pooled buffer for a
    // small payload, a fresh one a quarter larger than the payload otherwise.
    // OutOfMemory.
    [[nodiscard]] Result<buffer::Writer*> startInflatedMessage(std::size_t payload_size) noexcept;
    // Inflates a compressed message's payload. CompressionError (also when it
    // inflates past the writer's bound), OutOfMemory.
    [[nodiscard]] Result<std::span<const std::byte>> decompress(std::span<const std::byte> payload) noexcept;

    std::array<char, 32> scratch_{};  // the inflated output's staging area
};

}  // namespace tarvik::websocket::proto
