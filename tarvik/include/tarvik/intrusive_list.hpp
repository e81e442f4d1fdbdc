#pragma once

#include <cstddef>
#include <type_traits>

namespace tarvik {

// An intrusive doubly linked list, appended at the tail. `Node` carries the
// `next` and `prev` links (pointers to Node), so the list never allocates and
// owns neither the nodes nor their memory; a node is on at most one list at a
// time. Not synchronised: whoever owns the list guards it.
//
// With `kCounted` the list also keeps `len`, the number of nodes on it; without
// it `len` is an empty member that takes no room, and the list is just `head`
// and `tail`.
template <typename Node, bool kCounted = false>
class IntrusiveList {
    struct NoCount {};

public:
    [[no_unique_address]] std::conditional_t<kCounted, std::size_t, NoCount> len{};
    Node* head = nullptr;
    Node* tail = nullptr;

    [[nodiscard]] bool empty() const noexcept { return head == nullptr; }

    // Appends `node`, which is on no list.
    void insert(Node& node) noexcept {
        if (tail != nullptr) {
            tail->next = &node;
            node.prev = tail;
            tail = &node;
        } else {
            node.prev = nullptr;
            head = &node;
            tail = &node;
        }
        node.next = nullptr;
        if constexpr (kCounted) {
            ++len;
        }
    }

    // Unlinks `node`, which must be on this list (nothing is searched).
    void remove(Node& node) noexcept {
        if (node.prev != nullptr) {
            node.prev->next = node.next;
        } else {
            head = node.next;
        }
        if (node.next != nullptr) {
            node.next->prev = node.prev;
        } else {
            tail = node.prev;
        }
        node.prev = nullptr;
        node.next = nullptr;
        if constexpr (kCounted) {
            --len;
        }
    }

    // Takes the whole content as a new list and leaves this one empty.
    [[nodiscard]] IntrusiveList detach() noexcept {
        IntrusiveList out = *this;
        *this = IntrusiveList{};
        return out;
    }
};

}  // namespace tarvik
