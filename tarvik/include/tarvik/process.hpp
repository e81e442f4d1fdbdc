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

}  // namespace tarvik::process
