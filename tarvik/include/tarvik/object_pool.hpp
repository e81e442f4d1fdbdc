#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

#include <tarvik/error.hpp>
#include <tarvik/memory.hpp>

namespace tarvik {

// A growable pool of storage for objects of type T. Storage comes in chunks
// from an upstream resource and is never moved, so addresses stay stable; a
// slot given back goes on a free list kept apart from the slots themselves, so
// the object's bytes stay as they were until the slot is taken again. The
// pool neither builds nor destroys objects: take() returns raw storage (or a
// slot given back earlier, contents intact). All chunks go back upstream when
// the pool is destroyed. Not thread-safe.
template <class T>
class ObjectPool {
public:
    explicit ObjectPool(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource(),
                        std::size_t chunk_slots = 64) noexcept
        : upstream_(upstream), chunk_slots_(chunk_slots == 0 ? 1 : chunk_slots) {}
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() { release(); }

    // Storage for one T, or OutOfMemory when a new chunk cannot be had.
    [[nodiscard]] Result<T*> take() noexcept {
        if (free_len_ == 0 && !grow()) {
            return fail(Error::OutOfMemory);
        }
        return free_[--free_len_];
    }

    // Gives storage back; never allocates. `p` must come from this pool.
    void give(T* p) noexcept { free_[free_len_++] = p; }

    // Frees every chunk; every slot handed out becomes invalid.
    void release() noexcept {
        for (Chunk* c = chunks_; c != nullptr;) {
            Chunk* next = c->next;
            upstream_->deallocate(c, chunkBytes(c->slots), alignof(Chunk));
            c = next;
        }
        chunks_ = nullptr;
        if (free_ != nullptr) {
            upstream_->deallocate(free_, free_cap_ * sizeof(T*), alignof(T*));
        }
        free_ = nullptr;
        free_len_ = free_cap_ = total_ = 0;
    }

    // Slots made so far (handed out or free).
    [[nodiscard]] std::size_t total() const noexcept { return total_; }
    [[nodiscard]] std::size_t freeCount() const noexcept { return free_len_; }

private:
    struct Chunk {
        Chunk* next;
        std::size_t slots;
    };
    static constexpr std::size_t kSlotOffset = (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr std::size_t chunkBytes(std::size_t slots) noexcept { return kSlotOffset + slots * sizeof(T); }

    bool grow() noexcept {
        std::size_t slots = chunk_slots_;
        std::size_t new_cap = total_ + slots;
        // The free list can hold every slot, so give() never allocates.
        auto new_free = memory::allocArray<T*>(*upstream_, new_cap);
        if (!new_free) {
            return false;
        }
        auto raw = memory::tryAllocate(*upstream_, chunkBytes(slots),
                                       alignof(Chunk) > alignof(T) ? alignof(Chunk) : alignof(T));
        if (!raw) {
            upstream_->deallocate(*new_free, new_cap * sizeof(T*), alignof(T*));
            return false;
        }
        for (std::size_t i = 0; i < free_len_; ++i) {
            (*new_free)[i] = free_[i];
        }
        if (free_ != nullptr) {
            upstream_->deallocate(free_, free_cap_ * sizeof(T*), alignof(T*));
        }
        free_ = *new_free;
        free_cap_ = new_cap;
        auto* chunk = ::new (*raw) Chunk{chunks_, slots};
        chunks_ = chunk;
        auto* base = reinterpret_cast<std::byte*>(*raw) + kSlotOffset;
        // Hand slots out lowest address first.
        for (std::size_t i = slots; i-- > 0;) {
            free_[free_len_++] = reinterpret_cast<T*>(base + i * sizeof(T));
        }
        total_ += slots;
        return true;
    }

    std::pmr::memory_resource* upstream_;
    std::size_t chunk_slots_;
    Chunk* chunks_ = nullptr;
    T** free_ = nullptr;
    std::size_t free_len_ = 0;
    std::size_t free_cap_ = 0;
    std::size_t total_ = 0;
};

}  // namespace tarvik
