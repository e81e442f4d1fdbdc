#include <tarvik/log.hpp>

#include <unistd.h>

#include <atomic>
#include <span>

#include <tarvik/io.hpp>

namespace tarvik::log {

namespace {

std::atomic<Hook> g_hook{nullptr};

constexpr std::string_view scopeName(Scope scope) noexcept {
    switch (scope) {
        case Scope::default_scope: return "default";
        case Scope::tarvik: return "tarvik";
        case Scope::websocket: return "websocket";
    }
    return "default";
}

constexpr std::string_view levelName(Level level) noexcept {
    switch (level) {
        case Level::err: return "err";
        case Level::warn: return "warn";
        case Level::info: return "info";
        case Level::debug: return "debug";
    }
    return "err";
}

// A line longer than this is cut; its end is still a line break.
constexpr std::size_t kMaxLine = 4096;

}  // namespace

void setHook(Hook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void detail::emit(Scope scope, Level level, fmt::string_view format, fmt::format_args args) noexcept {
    char buf[kMaxLine];
    std::size_t len = 0;
    try {
        auto res = fmt::format_to_n(buf, sizeof(buf) - 1, "[{}] ({}): ", scopeName(scope), levelName(level));
        len = res.size;
        if (len < sizeof(buf) - 1) {
            auto body = fmt::vformat_to_n(buf + len, sizeof(buf) - 1 - len, format, args);
            len += body.size;
        }
    } catch (...) {
        // A bad format string is a programming error caught at compile time;
        // anything else here must not take the process down with it.
    }
    if (len > sizeof(buf) - 1) {
        len = sizeof(buf) - 1;
    }
    buf[len++] = '\n';
    if (Hook hook = g_hook.load(std::memory_order_acquire)) {
        hook(level, std::string_view(buf, len));
    }
    // One write per line so lines of different threads never interleave. A
    // failed write has nowhere to be reported.
    (void)io::writeAll(STDERR_FILENO, std::span<const char>(buf, len));
}

}  // namespace tarvik::log
