#pragma once

#include <signal.h>

#include <gtest/gtest.h>

namespace tarvik::testing {

// Gives `sig` the handler `handler` (SIG_DFL, SIG_IGN or a function) for as
// long as the object lives, then puts the previous action back. The test
// main ignores SIGPIPE; a test about SIGPIPE restores its default action,
// which ends the program, so that a write that raises it fails the test.
class ScopedSignalAction {
public:
    ScopedSignalAction(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(::sigaction(sig_, &action, &previous_), 0);
    }
    ~ScopedSignalAction() { ::sigaction(sig_, &previous_, nullptr); }
    ScopedSignalAction(const ScopedSignalAction&) = delete;
    ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

private:
    int sig_;
    struct sigaction previous_ {};
};

}  // namespace tarvik::testing
