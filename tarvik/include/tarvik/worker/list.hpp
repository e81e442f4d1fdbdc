#pragma once

#include <tarvik/worker/conn.hpp>

namespace tarvik::worker {

// An intrusive doubly linked list of entries, appended at the tail. No lock and
// no count; a node is on at most one list at a time.
class List {
public:
    Conn* head = nullptr;
    Conn* tail = nullptr;

    [[nodiscard]] bool empty() const noexcept { return head == nullptr; }
    // Appends `node`, which is on no list.
    void insert(Conn& node) noexcept;
    // Unlinks `node`, which must be on this list (nothing is searched).
    void remove(Conn& node) noexcept;
    // Takes the whole content as a new list and leaves this one empty.
    [[nodiscard]] List detach() noexcept {
        List out = *this;
        head = tail = nullptr;
        return out;
    }
};

}  // namespace tarvik::worker
