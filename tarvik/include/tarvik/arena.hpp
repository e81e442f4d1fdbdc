#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <type_traits>
#include <utility>

#include <tarvik/error.hpp>

namespace tarvik {

// A bump allocator over blocks taken from an upstream resource. Nothing is
// freed piece by piece: reset() releases everything at once and can keep up
// to a given number of bytes of block capacity for reuse. Not thread-safe.
//
// Used through the std::pmr interface (allocation failure throws
// std::bad_alloc there, as the interface requires) or through tryAllocate,
// which returns nullptr instead.
class Arena final : public std::pmr::memory_resource {
public:
    explicit Arena(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource()) noexcept
        : upstream_(upstream) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() override { release(); }

    // Memory for `bytes` bytes at `align`, or nullptr when the upstream
    // resource cannot provide a new block.
    [[nodiscard]] void* tryAllocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t)) noexcept;

    // Storage for `n` objects of T, or OutOfMemory. The objects are not built.
    template <class T>
    [[nodiscard]] Result<T*> allocArray(std::size_t n) noexcept {
        if (n > SIZE_MAX / sizeof(T)) {
            return fail(Error::OutOfMemory);
        }
        void* p = tryAllocate(n * sizeof(T), alignof(T));
        if (p == nullptr) {
            return fail(Error::OutOfMemory);
        }
        return static_cast<T*>(p);
    }

    // Builds one T in the arena. T must not need its destructor run.
    template <class T, class... Args>
    [[nodiscard]] Result<T*> create(Args&&... args) noexcept {
        static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
        void* p = tryAllocate(sizeof(T), alignof(T));
        if (p == nullptr) {
            return fail(Error::OutOfMemory);
        }
        return ::new (p) T(std::forward<Args>(args)...);
    }

    // Changes the length of the block at `p` (`old_size` bytes) in place.
    // Shrinking always succeeds and gives the room back when the block is the
    // most recent one; growing succeeds only for the most recent block and
    // only within its arena block.
    [[nodiscard]] bool resize(void* p, std::size_t old_size, std::size_t new_size) noexcept;

    // Forgets every allocation. Keeps blocks whose sizes add up to at most
    // `retain_bytes` for later allocations and gives the others back upstream.
    void reset(std::size_t retain_bytes) noexcept;

    // Gives every block back upstream.
    void release() noexcept { reset(0); }

    // Bytes of block capacity currently held (headers excluded).
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    [[nodiscard]] std::pmr::memory_resource* upstream() const noexcept { return upstream_; }

protected:
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) noexcept override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

private:
    struct Block {
        Block* next;
        std::size_t size;  // usable bytes after the header
        [[nodiscard]] std::byte* data() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
    };
    static constexpr std::size_t kMinBlock = 4096 - sizeof(Block);
    static constexpr std::size_t kMaxGrowth = 1024 * 1024;

    [[nodiscard]] void* allocateSlow(std::size_t bytes, std::size_t align) noexcept;
    [[nodiscard]] static void* bump(Block* block, std::size_t& used, std::size_t bytes, std::size_t align) noexcept;

    std::pmr::memory_resource* upstream_;
    Block* head_ = nullptr;     // oldest block first
    Block* tail_ = nullptr;
    Block* current_ = nullptr;  // block being filled; later blocks are empty
    std::size_t used_ = 0;      // bytes used in current_
    std::size_t capacity_ = 0;
};

}  // namespace tarvik
