#pragma once

#include <cstddef>

namespace tarvik::websocket::server::detail {

// An intrusive doubly linked list, appended at the tail. `Node` carries the
// `next` and `prev` links; the list owns neither the nodes nor their memory.
// Not synchronised: the owner's lock guards it.
template <typename Node>
struct List {
    std::size_t len = 0;
    Node* head = nullptr;
    Node* tail = nullptr;

    void append(Node& node) noexcept {
        node.next = nullptr;
        node.prev = tail;
        if (tail != nullptr) {
            tail->next = &node;
        } else {
            head = &node;
        }
        tail = &node;
        ++len;
    }

    // Unlinks `node`, which is on this list.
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
        node.prev = node.next = nullptr;
        --len;
    }
};

}  // namespace tarvik::websocket::server::detail
