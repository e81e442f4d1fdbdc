/*
 * Pool makes a fixed set of equally sized buffers once in init and lends them out under a mutex as
 * a stack: allocType pops the top free slot when the request fits, and release pushes a pooled
 * buffer back. Requests that are too large, or that arrive while the pool is empty, are counted in
 * metrics. They are then served by mmap at kMapThreshold bytes and above, or else from the
 * caller's allocator. Each buffer's Type tells release how to give it back, and deinit asserts
 * that every pooled buffer has been returned.
 */
#include <tarvik/buffer.hpp>

#include <sys/mman.h>

#include <new>

#include <tarvik/assert.hpp>
#include <tarvik/memory.hpp>
#include <tarvik/metrics.hpp>

namespace tarvik::buffer {
namespace {

// `size` bytes at `align` from `allocator`, or nullptr. A request arena is
// asked through its own tryAllocate, which fails without throwing.
[[nodiscard]] char* allocateBytes(std::pmr::memory_resource& allocator, std::size_t size, std::size_t align) noexcept {
    // The dynamic_cast sends arenas down their own non-throwing path; other resources go through
    // memory::tryAllocate.
    if (auto* arena = dynamic_cast<Arena*>(&allocator)) {
        return static_cast<char*>(arena->tryAllocate(size, align));
    }
    return static_cast<char*>(memory::tryAllocate(allocator, size, align).value_or(nullptr));
}

}  // namespace

Result<void> Pool::init(std::pmr::memory_resource* allocator, std::size_t count, std::size_t size) noexcept {
    TARVIK_ASSERT(allocator != nullptr && buffers_.empty());
    Buffer* slots = nullptr;
    if (count > 0) {
        slots = TRY(memory::allocArray<Buffer>(*allocator, count));
    }
    for (std::size_t i = 0; i < count; ++i) {
        char* data = allocateBytes(*allocator, size, kAlign);
        if (data == nullptr) {
            // The i buffers already made and the slot array are freed, and the pool's fields are
            // assigned only after the loop, so a failed init leaves them untouched.
            for (std::size_t j = 0; j < i; ++j) {
                allocator->deallocate(slots[j].data.data(), size, kAlign);
            }
            allocator->deallocate(slots, count * sizeof(Buffer), alignof(Buffer));
            return fail(Error::OutOfMemory);
        }
        ::new (slots + i) Buffer{{data, size}, Buffer::Type::pooled};
    }
    allocator_ = allocator;
    buffer_size_ = size;
    buffers_ = {slots, count};
    available_ = count;
    return {};
}

void Pool::deinit() noexcept {
    if (allocator_ == nullptr) {
        return;
    }
    // Freeing the slots while a buffer is lent out would free a stale copy and
    // leave the borrower with freed memory.
    TARVIK_ASSERT(available_ == buffers_.size());
    for (const Buffer& b : buffers_) {
        allocator_->deallocate(b.data.data(), buffer_size_, kAlign);
    }
    if (!buffers_.empty()) {
        allocator_->deallocate(buffers_.data(), buffers_.size() * sizeof(Buffer), alignof(Buffer));
    }
    buffers_ = {};
    available_ = 0;
    buffer_size_ = 0;
    allocator_ = nullptr;
}

Result<Buffer> Pool::allocType(std::pmr::memory_resource& allocator, Buffer::Type type, std::size_t size) noexcept {
    if (size > buffer_size_) {
        metrics::allocBufferLarge(size);
    } else {
        {
            std::scoped_lock lock(mutex_);
            // available_ counts the free slots at the front of buffers_, so the top one is taken
            // without any search.
            if (available_ > 0) {
                --available_;
                return buffers_[available_];
            }
        }
        metrics::allocBufferEmpty(size);
    }
    if (size >= kMapThreshold) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return fail(Error::OutOfMemory);
        }
        return Buffer{{static_cast<char*>(mapped), size}, Buffer::Type::mapped};
    }
    char* data = allocateBytes(allocator, size, kAlign);
    // A zero-size request may get nullptr and still succeeds, yielding an empty buffer.
    if (data == nullptr && size > 0) {
        return fail(Error::OutOfMemory);
    }
    return Buffer{{data, size}, type};
}

void Pool::release(const Buffer& buffer) noexcept {
    switch (buffer.type) {
        case Buffer::Type::pooled: {
            std::scoped_lock lock(mutex_);
            TARVIK_ASSERT(available_ < buffers_.size());
            // The buffer goes into the first free slot, which need not be the slot it was taken
            // from.
            buffers_[available_] = buffer;
            ++available_;
            return;
        }
        case Buffer::Type::dynamic:
            allocator_->deallocate(buffer.data.data(), buffer.data.size(), kAlign);
            return;
        case Buffer::Type::mapped:
            ::munmap(buffer.data.data(), buffer.data.size());
            return;
        // Static and arena buffers are not owned by the pool, so nothing is freed.
        case Buffer::Type::static_:
        case Buffer::Type::arena:
            return;
    }
}

std::size_t Pool::available() const noexcept {
    std::scoped_lock lock(mutex_);
    return available_;
}

}  // namespace tarvik::buffer
