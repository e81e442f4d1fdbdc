/*
 * Stores void pointers under string keys in an open-addressing table with linear probing. The
 * table size is a power of two, starting at 8 and doubling, and it grows before the load passes
 * 80%. get returns null for an absent key. clear empties the slots but keeps the allocation.
 */
#include <tarvik/request/middlewares.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include <tarvik/memory.hpp>

namespace tarvik::request {

Middlewares::Entry* Middlewares::find(std::string_view key) const noexcept {
    if (table_.empty()) {
        return nullptr;
    }
    // The mask only works because the size is a power of two.
    const std::size_t mask = table_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(key) & mask;
    // Growth keeps at least one slot unused, so the probe always ends.
    for (;; i = (i + 1) & mask) {
        Entry& e = table_[i];
        if (!e.used || e.key == key) {
            return &e;
        }
    }
}

Result<void> Middlewares::put(std::string_view key, void* value) noexcept {
    // With 8 slots, inserting a 7th entry gives 7 * 5 = 35 > 32 and doubles to 16. An empty table
    // always grows first.
    if ((size_ + 1) * 5 > table_.size() * 4) {
        const std::size_t grown = table_.empty() ? 8 : table_.size() * 2;
        // Without an allocator, not even the first put can succeed.
        if (allocator_ == nullptr) {
            return fail(Error::OutOfMemory);
        }
        Entry* fresh = TRY(memory::allocArray<Entry>(*allocator_, grown));
        std::uninitialized_default_construct_n(fresh, grown);
        const std::span<Entry> old = table_;
        table_ = {fresh, grown};
        // Entries are rehashed into the new table before the old one is freed.
        for (const Entry& e : old) {
            if (e.used) {
                *find(e.key) = e;
            }
        }
        if (!old.empty()) {
            allocator_->deallocate(old.data(), old.size() * sizeof(Entry), alignof(Entry));
        }
    }
    Entry* e = find(key);
    // Overwriting an existing key leaves size_ unchanged.
    if (!e->used) {
        ++size_;
    }
    *e = Entry{key, value, true};
    return {};
}

void* Middlewares::get(std::string_view key) const noexcept {
    const Entry* e = find(key);
    return e != nullptr && e->used ? e->value : nullptr;
}

void Middlewares::clear() noexcept {
    if (size_ == 0) {
        return;
    }
    std::fill(table_.begin(), table_.end(), Entry{});
    size_ = 0;
}

}  // namespace tarvik::request
