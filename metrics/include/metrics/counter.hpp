#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

namespace tarvik::counter {

// x86-64 cache line; counters bumped by different threads never share one.
inline constexpr std::size_t kCacheLine = 64;

// The kinds of metric; the kind's word stands in the "# TYPE" line.
enum class MetricType { counter = 0, gauge = 1, histogram = 2 };

// Options of a counter; `help` would add a "# HELP" line (none of the
// server's counters has one).
struct Opts {
    std::optional<std::string_view> help;
};

namespace detail {
template <std::size_t N>
struct FixedString {
    char data[N]{};
    constexpr FixedString(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            data[i] = s[i];
        }
    }
};

// "# TYPE <name> counter\n<name> ", built when the program is built.
template <FixedString Name>
struct Preamble {
    static constexpr std::size_t kNameLen = sizeof(Name.data) - 1;
    static constexpr std::size_t kLen = 7 + kNameLen + 9 + kNameLen + 1;
    static constexpr auto kText = [] {
        struct {
            char bytes[kLen + 1]{};
        } out;
        std::size_t i = 0;
        auto put = [&](std::string_view s) {
            for (char c : s) {
                out.bytes[i++] = c;
            }
        };
        put("# TYPE ");
        put(std::string_view(Name.data, kNameLen));
        put(" counter\n");
        put(std::string_view(Name.data, kNameLen));
        put(" ");
        return out;
    }();
    static constexpr std::string_view value{kText.bytes, kLen};
};
}  // namespace detail

// The counter interface: a tagged union of a counter that counts nothing and
// a real one.
struct Counter {
    // One counter: a running total and its exposition preamble. The count is
    // alone on its cache line so counters bumped by different threads do not
    // share one.
    struct alignas(kCacheLine) Impl {
        std::atomic<std::uint64_t> count{0};
        std::string_view preamble;

        constexpr explicit Impl(std::string_view p) noexcept : preamble(p) {}

        // Adds `n` in one atomic read-modify-write; wraps modulo 2^64.
        void incrBy(std::uint64_t n) noexcept { count.fetch_add(n, std::memory_order_relaxed); }
        void incr() noexcept { incrBy(1); }
        [[nodiscard]] std::uint64_t load() const noexcept { return count.load(std::memory_order_relaxed); }
    };
    struct Noop {};

    std::variant<Noop, Impl*> value;
};

// The preamble of a counter named `Name`.
template <detail::FixedString Name>
inline constexpr std::string_view kPreamble = detail::Preamble<Name>::value;

}  // namespace tarvik::counter
