/*
 * Sets up process-wide signal handling. init ignores SIGPIPE so writes to a closed peer fail with
 * an error instead of killing the process, raises the soft stack limit toward kStackSize, and
 * gives the main thread an alternate stack for a fault handler that prints the signal, the
 * faulting address and a backtrace before aborting. SignalStack gives another thread its own
 * alternate stack for its lifetime and restores the previous one when destroyed. A thread-local
 * pointer records the innermost stack so that nested instances unwind in reverse order.
 */
#include <tarvik/process.hpp>

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tarvik::process {

namespace {

// Unlike SIG_IGN, a caught signal reverts to its default action in a program started through exec.
void ignoreSignal(int) noexcept {}

const char* signalName(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGILL: return "Illegal instruction";
        case SIGBUS: return "Bus error";
        case SIGFPE: return "Arithmetic exception";
        default: return "Fatal signal";
    }
}

void onFault(int sig, siginfo_t* info, void*) noexcept {
    char buf[128];
    // format_to_n reports the untruncated length, which is why the write below clamps it to the
    // buffer.
    auto res = fmt::format_to_n(buf, sizeof(buf), "{} at address 0x{:x}\n", signalName(sig),
                                reinterpret_cast<std::uintptr_t>(info->si_addr));
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, buf, res.size < sizeof(buf) ? res.size : sizeof(buf));
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    // Restore the default action so abort's SIGABRT, or a repeated fault, ends the process.
    ::signal(sig, SIG_DFL);
    std::abort();
}

// The fault handler runs on its own stack so a stack overflow can still
// report; this one is the main thread's.
alignas(16) char g_alt_stack[kSignalStackSize];

thread_local const void* t_signal_stack = nullptr;  // SignalStack::current()

}  // namespace

void init() noexcept {
    struct sigaction pipe_action {};
    pipe_action.sa_handler = ignoreSignal;
    sigemptyset(&pipe_action.sa_mask);
    ::sigaction(SIGPIPE, &pipe_action, nullptr);

    struct rlimit lim {};
    // Only a finite soft limit below kStackSize is raised, and never past a finite hard limit.
    if (::getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kStackSize) {
        rlim_t want = kStackSize;
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
            want = lim.rlim_max;
        }
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_STACK, &lim);
    }

    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof(g_alt_stack);
    ::sigaltstack(&ss, nullptr);

    struct sigaction fault {};
    fault.sa_sigaction = onFault;
    // SA_ONSTACK runs the handler on the alternate stack, and SA_RESETHAND restores the default
    // action on entry, so a fault inside the handler ends the process.
    fault.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&fault.sa_mask);
    for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) {
        ::sigaction(sig, &fault, nullptr);
    }
}

SignalStack::SignalStack() noexcept {
    void* mem = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // On failure memory_ stays null, so the destructor does nothing.
    if (mem == MAP_FAILED) {
        return;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSignalStackSize;
    stack_t old{};
    if (::sigaltstack(&ss, &old) != 0) {
        ::munmap(mem, kSignalStackSize);
        return;
    }
    memory_ = mem;
    previous_sp_ = old.ss_sp;
    previous_size_ = old.ss_size;
    // Only the SS_DISABLE bit is kept for the restore.
    previous_flags_ = old.ss_flags & SS_DISABLE;
    // Remembers the enclosing stack so that the destructor can hand it back.
    outer_ = std::exchange(t_signal_stack, mem);
}

const void* SignalStack::current() noexcept { return t_signal_stack; }

SignalStack::~SignalStack() {
    if (memory_ == nullptr) {
        return;
    }
    // The previous stack is reinstalled before the mapping is released, so the thread never points
    // at unmapped memory.
    stack_t ss{};
    ss.ss_sp = previous_sp_;
    ss.ss_size = previous_size_;
    ss.ss_flags = previous_flags_;
    ::sigaltstack(&ss, nullptr);
    t_signal_stack = outer_;
    ::munmap(memory_, kSignalStackSize);
}

}  // namespace tarvik::process
