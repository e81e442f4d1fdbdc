#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>

#include <tarvik/error.hpp>
#include <tarvik/io.hpp>

// Message buffers of the WebSocket layer: a pool of equal-size buffers, the
// large-buffer provider shared by every WebSocket worker, and a growable
// writer that holds one message's inflated bytes.
namespace tarvik::websocket::buffer {

// `bytes` bytes from `mr`. OutOfMemory when it cannot provide them.
[[nodiscard]] Result<std::span<std::byte>> allocBytes(std::pmr::memory_resource* mr, std::size_t bytes) noexcept;
// Gives back a block from allocBytes (`bytes` is its length).
void freeBytes(std::pmr::memory_resource* mr, std::span<std::byte> block) noexcept;

// A byte buffer together with how it is given back.
struct Buffer {
    enum class Type : std::uint8_t {
        static_ = 0,  // someone else's memory (a connection's static read buffer); releasing does nothing
        pooled = 1,   // from the provider's pool; may be shorter than the pool's buffers
        dynamic = 2,  // allocated for this one request, exactly as long as asked; releasing frees it
    };
    std::span<std::byte> data;
    Type type = Type::static_;
};

// A fixed set of equal-size buffers behind a mutex, lent and taken back last
// in, first out: slots [0, available) hold idle buffers; lending leaves the
// reference in its slot. Built in place with init (the mutex pins it); init
// and deinit run while nobody else uses the pool, acquire and release from any
// thread.
class Pool {
public:
    Pool() noexcept = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { deinit(); }

    // `count` buffers of `buffer_size` bytes each. OutOfMemory (nothing kept).
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, std::size_t count,
                                    std::size_t buffer_size) noexcept;
    // The most recently released idle buffer, or none when none is idle.
    [[nodiscard]] std::optional<std::span<std::byte>> acquire() noexcept;
    // An idle buffer, or a fresh one of buffer_size bytes. OutOfMemory.
    [[nodiscard]] Result<std::span<std::byte>> acquireOrCreate() noexcept;
    // Takes a buffer back (of buffer_size bytes, not checked); frees it when
    // every slot is already idle. Never fails.
    void release(std::span<std::byte> buf) noexcept;
    // Frees every slot's buffer and the slot array; every lent buffer must be
    // back. Idempotent.
    void deinit() noexcept;

    [[nodiscard]] std::size_t count() const noexcept { return buffers.size(); }
    // A snapshot of the idle count.
    [[nodiscard]] std::size_t idle() noexcept {
        std::scoped_lock lock(mutex);
        return available;
    }

    std::size_t buffer_size = 0;
    std::size_t available = 0;            // guarded by mutex
    std::span<std::byte*> buffers;        // the slots; guarded by mutex
    std::pmr::memory_resource* allocator = nullptr;
    std::mutex mutex;  // guards: available, buffers; a leaf lock
};

// The provider's settings.
struct Config {
    std::uint16_t count = 1;     // buffers in the provider's pool
    std::size_t size = 65536;    // size of each pooled buffer
    std::size_t max = 65536;     // largest buffer handed out
};

// The large-buffer provider: buffers of an exact requested size up to
// max_buffer_size, from its pool when one fits and is idle, else freshly
// allocated. One per server, used by every pool thread of every HTTP worker;
// its only lock is its pool's. Built in place with init.
class Provider {
public:
    Provider() noexcept = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    ~Provider() { deinit(); }

    // Without a pool when config.count or config.size is 0. OutOfMemory.
    [[nodiscard]] Result<void> init(std::pmr::memory_resource* allocator, const Config& config) noexcept;
    // A buffer of exactly `size` bytes: pooled (trimmed, no copy) when the
    // pool has one and size <= pool_buffer_size, else dynamic. TooLarge above
    // max_buffer_size (nothing taken); OutOfMemory.
    [[nodiscard]] Result<Buffer> alloc(std::size_t size) noexcept;
    // Gives a buffer back by its type. Never fails.
    void release(Buffer buf) noexcept;
    // Releases the pool (every pooled buffer must be back). Idempotent.
    void deinit() noexcept;

    [[nodiscard]] bool hasPool() const noexcept { return pool_buffer_size > 0; }

    Pool pool;  // exists only when pool_buffer_size > 0
    std::pmr::memory_resource* allocator = nullptr;
    std::size_t max_buffer_size = 0;
    std::size_t pool_buffer_size = 0;  // 0: no pool
};

// A growable output buffer: the content is buf[0, pos). It refuses to grow
// past the provider's max_buffer_size, and starts from a pooled buffer (given
// back to the provider's pool) or an allocated one (freed with the provider's
// allocator). As an io::Writer its staging space is a small scratch area of
// the creator's. One thread at a time; not movable (the interface is embedded).
class Writer final : public io::Writer {
public:
    Writer(std::span<std::byte> initial, bool pooled, Provider& provider, std::span<char> scratch) noexcept
        : io::Writer(scratch), buf(initial), pooled(pooled), provider(&provider) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() override { deinit(); }

    // Appends `bytes`. TooLarge when pos + size would pass max_buffer_size,
    // OutOfMemory when growth fails; either way nothing changes.
    [[nodiscard]] Result<void> writeAll(std::span<const std::byte> bytes) noexcept;
    // Grows buf to at least `capacity` bytes (by half plus 8 per step). OutOfMemory.
    [[nodiscard]] Result<void> ensureTotalCapacity(std::size_t capacity) noexcept;
    // Gives buf back. Idempotent.
    void deinit() noexcept;

    // The byte-writer operation: appends the staged scratch bytes, then every
    // slice (the last `splat` times; io::Writer hands over one slice list,
    // so splat is 1 there). Returns the bytes taken from `data`; WriteFailed
    // when an append fails.
    [[nodiscard]] Result<std::size_t> drain(std::span<const std::span<const char>> data) noexcept override;
    [[nodiscard]] Result<std::size_t> drainSplat(std::span<const std::span<const char>> data,
                                                 std::size_t splat) noexcept;

    // The next capacity step from `current` towards `required`.
    [[nodiscard]] static std::size_t growCapacity(std::size_t current, std::size_t required) noexcept;

    [[nodiscard]] std::span<const std::byte> written() const noexcept { return buf.first(pos); }

    std::span<std::byte> buf;
    std::size_t pos = 0;
    bool pooled;
    Provider* provider;
};

}  // namespace tarvik::websocket::buffer
