#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <tarvik/error.hpp>
#include <tarvik/process.hpp>

namespace tarvik {

// A joinable POSIX thread started with a 16 MiB stack, a 4 KiB guard page
// (std::thread can set neither) and a fault-handler stack of its own.
// Move-only. Join explicitly; a thread still joinable at destruction is
// joined there.
class Thread {
public:
    static constexpr std::size_t kStackSize = 16UL * 1024 * 1024;
    static constexpr std::size_t kGuardSize = 4096;

    Thread() noexcept = default;
    Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            join();
            handle_ = other.handle_;
            joinable_ = std::exchange(other.joinable_, false);
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    // Starts `fn()` on a new thread. Fails with OutOfMemory or the error of
    // pthread_create (SystemResources when the system is out of threads).
    template <class F>
    [[nodiscard]] static Result<Thread> spawn(F&& fn) noexcept {
        using Fn = std::decay_t<F>;
        auto* boxed = new (std::nothrow) Fn(std::forward<F>(fn));
        if (boxed == nullptr) {
            return fail(Error::OutOfMemory);
        }
        auto started = start(&trampoline<Fn>, boxed);
        if (!started) {
            delete boxed;
            return fail(started.error());
        }
        return std::move(*started);
    }

    [[nodiscard]] bool joinable() const noexcept { return joinable_; }
    void join() noexcept;

private:
    template <class Fn>
    static void* trampoline(void* arg) noexcept {
        std::unique_ptr<Fn> fn(static_cast<Fn*>(arg));
        // Every thread reports its own faults, stack overflows included.
        const process::SignalStack signal_stack;
        (*fn)();
        return nullptr;
    }

    [[nodiscard]] static Result<Thread> start(void* (*entry)(void*), void* arg) noexcept;

    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace tarvik
