/*
 * Intrusive doubly linked list of Conn entries, linked through their own prev and next fields.
 * insert appends at the tail, and remove unlinks a node from any position.
 */
#include <tarvik/worker/list.hpp>

namespace tarvik::worker {

void List::insert(Conn& node) noexcept {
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
}

// Precondition: node is on this list. head and tail change only when the node sits at an end.
void List::remove(Conn& node) noexcept {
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
}

}  // namespace tarvik::worker
