#pragma once

// Sleeping and waking on a 32-bit word, for the pool threads. A pool thread
// sleeps on a word of its own rather than on a condition variable: glibc
// marks a mutex contended whenever a condition wait re-takes it, so every
// later unlock of the ring's mutex would cost a futex wake-up although nobody
// waits.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarvik::thread_pool::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps until woken, unless `word` no longer holds `expected`. May return
// early (a signal, a spurious wake-up): callers test their condition again.
inline void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes one thread sleeping on `word`.
inline void futexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace tarvik::thread_pool::detail
