/*
 * Buffer storage for the WebSocket layer: raw blocks from a memory_resource, a locked stack of
 * equal-size blocks (Pool), a Provider that hands out pooled blocks for small requests and
 * exact-size dynamic blocks otherwise, all under one size cap, and a growable Writer. Each Buffer
 * records where its bytes came from, so Provider::release and Writer::deinit can give it back to
 * the pool, free it, or leave a static buffer alone.
 */
#include <websocket/buffer.hpp>

#include <cstring>
#include <limits>
#include <new>

#include <tarvik/memory.hpp>

namespace tarvik::websocket::buffer {

Result<std::span<std::byte>> allocBytes(std::pmr::memory_resource* mr, std::size_t bytes) noexcept {
    void* raw = TRY(memory::tryAllocate(*mr, bytes, alignof(std::max_align_t)));
    return std::span<std::byte>(static_cast<std::byte*>(raw), bytes);
}

// deallocate needs the size and alignment that allocBytes used, so callers pass the block's full
// allocated size and never a trimmed view.
void freeBytes(std::pmr::memory_resource* mr, std::span<std::byte> block) noexcept {
    mr->deallocate(block.data(), block.size(), alignof(std::max_align_t));
}

// --- Pool ---

Result<void> Pool::init(std::pmr::memory_resource* alloc, std::size_t count, std::size_t size) noexcept {
    std::byte** slots = TRY(memory::allocArray<std::byte*>(*alloc, count));
    for (std::size_t i = 0; i < count; ++i) {
        auto fresh = allocBytes(alloc, size);
        if (!fresh) {
            // Frees slots[i-1] down to slots[0], the buffers made before the failing one. The
            // fields are set only after the loop, so a failed init leaves the pool as it was.
            while (i-- > 0) {
                freeBytes(alloc, {slots[i], size});
            }
            alloc->deallocate(slots, count * sizeof(std::byte*), alignof(std::byte*));
            return fail(fresh.error());
        }
        slots[i] = fresh->data();
    }
    allocator = alloc;
    buffer_size = size;
    buffers = {slots, count};
    available = count;
    return {};
}

std::optional<std::span<std::byte>> Pool::acquire() noexcept {
    std::scoped_lock lock(mutex);
    if (available == 0) {
        return std::nullopt;
    }
    --available;
    return std::span<std::byte>(buffers[available], buffer_size);
}

// When the pool is empty, a fresh buffer of the same size is made outside it. A later release
// keeps it in a free slot or frees it.
Result<std::span<std::byte>> Pool::acquireOrCreate() noexcept {
    if (auto buf = acquire()) {
        return *buf;
    }
    return allocBytes(allocator, buffer_size);
}

// buf may be a trimmed view, because Provider::alloc hands out first(size). Only its start address
// is kept, and the full buffer_size is freed after the lock is dropped.
void Pool::release(std::span<std::byte> buf) noexcept {
    {
        std::scoped_lock lock(mutex);
        if (available < buffers.size()) {
            buffers[available++] = buf.data();
            return;
        }
    }
    freeBytes(allocator, {buf.data(), buffer_size});
}

void Pool::deinit() noexcept {
    // A null allocator means the pool was never set up or is already torn down, which makes deinit
    // idempotent. It frees all buffers.size() slots, not only [0, available), so every acquired
    // buffer must be back first.
    if (allocator == nullptr) {
        return;
    }
    for (std::byte* b : buffers) {
        freeBytes(allocator, {b, buffer_size});
    }
    allocator->deallocate(buffers.data(), buffers.size() * sizeof(std::byte*), alignof(std::byte*));
    buffers = {};
    available = 0;
    allocator = nullptr;
}

// --- Provider ---

Result<void> Provider::init(std::pmr::memory_resource* alloc, const Config& config) noexcept {
    if (config.count != 0 && config.size != 0) {
        TRY(pool.init(alloc, config.count, config.size));
        pool_buffer_size = config.size;
    } else {
        pool_buffer_size = 0;
    }
    allocator = alloc;
    max_buffer_size = config.max;
    return {};
}

Result<Buffer> Provider::alloc(std::size_t size) noexcept {
    if (size > max_buffer_size) {
        return fail(Error::TooLarge);
    }
    // Example: with pool buffers of 4096, size 100 gives a pooled 100-byte view of a 4096-byte
    // buffer. Size 5000, or an empty pool, gives an exact 5000-byte dynamic block.
    if (pool_buffer_size > 0 && size <= pool_buffer_size) {
        if (auto buf = pool.acquire()) {
            return Buffer{buf->first(size), Buffer::Type::pooled};
        }
    }
    return Buffer{TRY(allocBytes(allocator, size)), Buffer::Type::dynamic};
}

void Provider::release(Buffer buf) noexcept {
    switch (buf.type) {
        case Buffer::Type::static_: return;
        case Buffer::Type::pooled: pool.release({buf.data.data(), pool_buffer_size}); return;
        case Buffer::Type::dynamic: freeBytes(allocator, buf.data); return;
    }
}

void Provider::deinit() noexcept {
    if (pool_buffer_size > 0) {
        pool.deinit();
        pool_buffer_size = 0;
    }
}

// --- Writer ---

std::size_t Writer::growCapacity(std::size_t current, std::size_t required) noexcept {
    // Grows by half plus 8 until required fits, saturating at the size_t maximum. Example: current
    // 0 and required 20 go 0 → 8 → 20, so 20 is returned.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t cap = current;
    while (cap < required) {
        const std::size_t step = cap / 2 + 8;
        cap = cap > kMax - step ? kMax : cap + step;
    }
    return cap;
}

Result<void> Writer::ensureTotalCapacity(std::size_t capacity) noexcept {
    if (buf.size() >= capacity) {
        return {};
    }
    const std::size_t cap = growCapacity(buf.size(), capacity);
    // A memory_resource cannot resize in place, so growth always moves.
    const std::span<std::byte> fresh = TRY(allocBytes(provider->allocator, cap));
    // Copies the whole old buffer, not just pos bytes. deinit then gives the old one back (to the
    // pool if pooled), and the new block is dynamic.
    if (!buf.empty()) {
        std::memcpy(fresh.data(), buf.data(), buf.size());
    }
    deinit();
    buf = fresh;
    pooled = false;
    return {};
}

Result<void> Writer::writeAll(std::span<const std::byte> bytes) noexcept {
    const std::size_t total = pos + bytes.size();
    if (total > provider->max_buffer_size || total < pos) {
        return fail(Error::TooLarge);
    }
    TRY(ensureTotalCapacity(total));
    if (!bytes.empty()) {
        std::memcpy(buf.data() + pos, bytes.data(), bytes.size());
    }
    pos = total;
    return {};
}

void Writer::deinit() noexcept {
    if (buf.data() == nullptr) {
        return;
    }
    if (pooled) {
        provider->pool.release(buf);
    } else {
        freeBytes(provider->allocator, buf);
    }
    buf = {};
}

Result<std::size_t> Writer::drain(std::span<const std::span<const char>> data) noexcept {
    return drainSplat(data, 1);
}

Result<std::size_t> Writer::drainSplat(std::span<const std::span<const char>> data, std::size_t splat) noexcept {
    // The bytes from buffered() go in first so the order is kept, and end = 0 marks them taken.
    // The last slice is written splat times, every other slice once. Example: slices of 3 and 2
    // bytes with splat 3 give taken = 3 + 2×3 = 9. A failed write reports WriteFailed, and the
    // earlier bytes stay appended.
    if (!writeAll(std::as_bytes(buffered()))) {
        return fail(Error::WriteFailed);
    }
    end = 0;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t times = i + 1 == data.size() ? splat : 1;
        for (std::size_t k = 0; k < times; ++k) {
            if (!writeAll(std::as_bytes(data[i]))) {
                return fail(Error::WriteFailed);
            }
            taken += data[i].size();
        }
    }
    return taken;
}

}  // namespace tarvik::websocket::buffer
