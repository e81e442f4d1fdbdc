#pragma once

#include <mutex>

#include <tarvik/worker/conn.hpp>
#include <tarvik/worker/list.hpp>

namespace tarvik::worker {

// A List behind a mutex held for one insert or remove. Callers that need more
// (detaching, walking) lock `mut` themselves and work on `inner`. On a cache
// line of its own: the loop thread and every pool thread take these mutexes
// for each request, and a list sharing its line with another list or with the
// loop thread's own fields would move that line between cores for both.
class alignas(64) ConcurrentList {
public:
    List inner;
    // guards: inner; taken after a connection's _mut, never with another list's mut
    std::mutex mut;

    void insert(Conn& node) noexcept {
        std::scoped_lock lock(mut);
        inner.insert(node);
    }
    void remove(Conn& node) noexcept {
        std::scoped_lock lock(mut);
        inner.remove(node);
    }
};

}  // namespace tarvik::worker
