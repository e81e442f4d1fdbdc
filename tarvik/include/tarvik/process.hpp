#pragma once

namespace tarvik::process {

// The stack size every thread of the system starts with, and the soft stack
// limit the main thread is raised to where the hard limit allows.
inline constexpr unsigned long kStackSize = 16UL * 1024 * 1024;

// Process start-up: SIGPIPE gets a handler that does nothing (writes to a
// gone peer fail with BrokenPipe instead of ending the process), the stack's
// soft limit is raised to kStackSize where the hard limit allows, and SIGSEGV,
// SIGILL, SIGBUS and SIGFPE print the faulting address and a stack trace,
// then abort. Call once, on the main thread, before any other thread starts.
void init() noexcept;

// Bytes of each thread's fault-handler stack.
inline constexpr unsigned long kSignalStackSize = 64UL * 1024;

// The calling thread's own stack for the fault handler, for as long as the
// object lives: a thread that overflows its stack can only report it from a
// stack of its own. The thread's previous alternate stack comes back at the
// end (a sanitizer may have given it one). When the memory cannot be mapped
// the thread runs on without one. Made on the thread it serves; every thread
// the library starts holds one for its whole life.
class SignalStack {
public:
    SignalStack() noexcept;
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    [[nodiscard]] bool installed() const noexcept { return memory_ != nullptr; }
    // The memory of the alternate stack the calling thread's innermost live
    // SignalStack installed; null when it holds none that is installed.
    [[nodiscard]] static const void* current() noexcept;

private:
    void* memory_ = nullptr;
    const void* outer_ = nullptr;  // current() before this one
    void* previous_sp_ = nullptr;
    unsigned long previous_size_ = 0;
    int previous_flags_ = 0;
};

}  // namespace tarvik::process
