/*
 * Arena hands out memory by bumping an offset through a singly linked chain of blocks taken from
 * an upstream resource. tryAllocate tries the current block first. allocateSlow then moves on to
 * retained empty blocks before appending a new block sized from the running capacity. reset frees
 * blocks beyond a byte budget and keeps the rest, emptied, for reuse. used_ is the offset within
 * current_, so resize can only grow or shrink the latest allocation in current_.
 */
#include <tarvik/arena.hpp>

#include <algorithm>
#include <cstdint>

#include <tarvik/memory.hpp>

#include "bump.hpp"

namespace tarvik {

using detail::alignUp;
using detail::bumpResize;

// The absolute address base + used is aligned and turned back into an offset. For example, data at
// 0x1004, used 3 and align 8 give start 4, which is address 0x1008. The two-part check compares
// against size without ever computing start + bytes, so it cannot wrap.
void* Arena::bump(Block* block, std::size_t& used, std::size_t bytes, std::size_t align) noexcept {
    auto base = reinterpret_cast<std::uintptr_t>(block->data());
    std::size_t start = alignUp(base + used, align) - base;
    if (start > block->size || bytes > block->size - start) {
        return nullptr;
    }
    used = start + bytes;
    return block->data() + start;
}

void* Arena::tryAllocate(std::size_t bytes, std::size_t align) noexcept {
    if (current_ != nullptr) {
        if (void* p = bump(current_, used_, bytes, align)) {
            return p;
        }
    }
    return allocateSlow(bytes, align);
}

void* Arena::allocateSlow(std::size_t bytes, std::size_t align) noexcept {
    // Retained blocks after the current one are empty: try them first.
    while (current_ != nullptr && current_->next != nullptr) {
        current_ = current_->next;
        used_ = 0;
        if (void* p = bump(current_, used_, bytes, align)) {
            return p;
        }
    }
    // This keeps bytes + align + sizeof(Block) far from SIZE_MAX, so the size passed upstream
    // cannot wrap.
    if (bytes > SIZE_MAX / 2 - align - sizeof(Block)) {
        return nullptr;
    }
    // The block is the largest of the minimum, the request plus worst-case padding, and the
    // arena's total so far capped at kMaxGrowth. Total capacity therefore roughly doubles with
    // each new block until the cap.
    std::size_t want = std::max({kMinBlock, bytes + align, std::min(capacity_, kMaxGrowth)});
    auto raw = memory::tryAllocate(*upstream_, sizeof(Block) + want, alignof(Block));
    if (!raw) {
        return nullptr;
    }
    auto* block = ::new (*raw) Block{nullptr, want};
    if (tail_ != nullptr) {
        tail_->next = block;
    } else {
        head_ = block;
    }
    tail_ = block;
    current_ = block;
    used_ = 0;
    capacity_ += want;
    // This bump always fits, because want is at least bytes + align, which covers any alignment
    // padding.
    return bump(block, used_, bytes, align);
}

bool Arena::resize(void* p, std::size_t old_size, std::size_t new_size) noexcept {
    std::byte* base = current_ != nullptr ? current_->data() : nullptr;
    std::size_t capacity = current_ != nullptr ? current_->size : 0;
    return bumpResize(base, used_, capacity, static_cast<const std::byte*>(p), old_size, new_size);
}

void* Arena::do_allocate(std::size_t bytes, std::size_t align) {
    return memory::throwIfNull(tryAllocate(bytes, align));
}

void Arena::reset(std::size_t retain_bytes) noexcept {
    Block* keep_head = nullptr;
    Block* keep_tail = nullptr;
    std::size_t kept = 0;
    for (Block* b = head_; b != nullptr;) {
        Block* next = b->next;
        // Blocks are kept in list order while their running total stays within retain_bytes. A
        // block too big for what is left is freed, but a later, smaller block may still be kept.
        if (b->size <= retain_bytes - kept && kept <= retain_bytes) {
            kept += b->size;
            b->next = nullptr;
            if (keep_tail != nullptr) {
                keep_tail->next = b;
            } else {
                keep_head = b;
            }
            keep_tail = b;
        } else {
            upstream_->deallocate(b, sizeof(Block) + b->size, alignof(Block));
        }
        b = next;
    }
    head_ = keep_head;
    tail_ = keep_tail;
    current_ = keep_head;
    used_ = 0;
    capacity_ = kept;
}

}  // namespace tarvik
