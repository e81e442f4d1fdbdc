#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>

namespace tarvik::testing {

// An upstream resource that grants `allowed` more allocations and refuses the
// rest (with std::bad_alloc, as std::pmr requires), counting the blocks still
// given out. Set `allowed` to 0 to make every later allocation fail, or to
// kUnlimited to let them all through again.
class LimitedResource final : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kUnlimited = SIZE_MAX;

    explicit LimitedResource(std::size_t allowed_allocations = kUnlimited) noexcept : allowed(allowed_allocations) {}

    std::size_t allowed;
    std::size_t live = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (allowed == 0) {
            throw std::bad_alloc();
        }
        if (allowed != kUnlimited) {
            --allowed;
        }
        void* p = std::pmr::new_delete_resource()->allocate(bytes, align);
        ++live;
        return p;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        --live;
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace tarvik::testing
