#pragma once

#include <string_view>

namespace tarvik {

// Prints "panic: <msg>" and a stack trace to standard error, then aborts.
// For broken internal invariants only; peer input never reaches it.
[[noreturn]] void panic(std::string_view msg) noexcept;

namespace detail {
[[noreturn]] void assertFailed(const char* expr, const char* file, int line) noexcept;
}  // namespace detail

}  // namespace tarvik

// Stays on in every build.
#define TARVIK_ASSERT(cond)                                                   \
    do {                                                                      \
        if (!(cond)) [[unlikely]] {                                           \
            ::tarvik::detail::assertFailed(#cond, __FILE__, __LINE__);        \
        }                                                                     \
    } while (0)
