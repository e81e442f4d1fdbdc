#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarvik::log {

enum class Scope { default_scope, tarvik, websocket };
enum class Level { err, warn, info, debug };

// Records at or above this level are written; info and debug compile away.
inline constexpr Level kThreshold = Level::warn;

// Called with every record that passes the threshold, after it has been
// formatted and before it is written; tests install one to check err records.
// The pointer is read on every record, from any thread.
using Hook = void (*)(Level level, std::string_view line);
void setHook(Hook hook) noexcept;

namespace detail {
// Writes "[scope] (level): " + message + "\n" to standard error in one write.
void emit(Scope scope, Level level, fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

// log::write<Scope::tarvik, Level::err>("server error: {}", err)
template <Scope S, Level L, class... Args>
inline void write(fmt::format_string<Args...> format, Args&&... args) noexcept {
    if constexpr (static_cast<int>(L) <= static_cast<int>(kThreshold)) {
        detail::emit(S, L, format, fmt::make_format_args(args...));
    }
}

template <Scope S = Scope::default_scope, class... Args>
inline void err(fmt::format_string<Args...> format, Args&&... args) noexcept {
    write<S, Level::err>(format, std::forward<Args>(args)...);
}

template <Scope S = Scope::default_scope, class... Args>
inline void warn(fmt::format_string<Args...> format, Args&&... args) noexcept {
    write<S, Level::warn>(format, std::forward<Args>(args)...);
}

template <Scope S = Scope::default_scope, class... Args>
inline void info(fmt::format_string<Args...> format, Args&&... args) noexcept {
    write<S, Level::info>(format, std::forward<Args>(args)...);
}

template <Scope S = Scope::default_scope, class... Args>
inline void debug(fmt::format_string<Args...> format, Args&&... args) noexcept {
    write<S, Level::debug>(format, std::forward<Args>(args)...);
}

}  // namespace tarvik::log
