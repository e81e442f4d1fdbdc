/*
 * panic writes a message and a backtrace straight to stderr with raw write calls, then aborts.
 * assertFailed formats the failing expression with its file and line and passes the text to panic.
 */
#include <tarvik/assert.hpp>

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tarvik {

namespace {

// write may take only part of the data, so this loops; it gives up silently on an error or a zero
// return.
void writeAll(const char* p, std::size_t len) noexcept {
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, len);
        if (n <= 0) {
            return;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

[[noreturn]] void panic(std::string_view msg) noexcept {
    char buf[1024];
    auto res = fmt::format_to_n(buf, sizeof(buf), "panic: {}\n", msg);
    // format_to_n reports the untruncated size, so it is clamped to the buffer, cutting long
    // messages at 1024 bytes.
    writeAll(buf, res.size < sizeof(buf) ? res.size : sizeof(buf));
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
}

[[noreturn]] void detail::assertFailed(const char* expr, const char* file, int line) noexcept {
    char buf[512];
    auto res = fmt::format_to_n(buf, sizeof(buf), "assertion failed: {} ({}:{})", expr, file, line);
    panic(std::string_view(buf, res.size < sizeof(buf) ? res.size : sizeof(buf)));
}

}  // namespace tarvik
