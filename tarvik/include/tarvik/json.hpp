#pragma once

// A compact JSON writer: serialises a value straight into a growable byte
// buffer whose storage comes from a std::pmr::memory_resource, with no
// whitespace between tokens and no intermediate string.
//
// Supported values:
//   - bool                          true / false
//   - std::nullptr_t, std::nullopt  null
//   - integers (not char types)     decimal
//   - float, double                 shortest round-trip form; NaN and the
//                                   infinities, which JSON cannot hold, as null
//   - anything convertible to       a string, escaped as RFC 8259 requires
//     std::string_view
//   - std::optional<T>              null or the value
//   - enums described with          the enumerator's name; a value without a
//     BOOST_DESCRIBE_ENUM           name as its number
//   - structs described with        an object of the public members, bases'
//     BOOST_DESCRIBE_STRUCT         members first, in declaration order
//   - ranges of pairs whose first   an object, in the range's order
//     is string-like (maps)
//   - other ranges                  an array
//
// {"status":"OK"} is what a described struct with the single string member
// `status` holding "OK" becomes.

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <tarvik/error.hpp>

namespace tarvik::json {

// Settings of the writer. The defaults give the most compact form.
struct Options {
    // A described member holding an empty std::optional is written as
    // "name":null; false leaves the member out.
    bool emit_null_optional_fields = true;
};

// A growable byte buffer over a memory resource. Takes no memory until the
// first byte is written; grows by allocating a larger block and copying, and
// gives the old block back to the resource (a no-op for arenas). Allocation
// failure is OutOfMemory, never an exception; the bytes held stay as they
// were. Not thread-safe.
class Buffer {
public:
    Buffer() noexcept = default;
    explicit Buffer(std::pmr::memory_resource* resource) noexcept : resource_(resource) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : resource_(other.resource_), data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer() { release(); }

    // Appends `bytes`. OutOfMemory when the buffer cannot grow.
    [[nodiscard]] Result<void> append(std::string_view bytes) noexcept {
        if (bytes.size() > capacity_ - size_) [[unlikely]] {
            TRY(grow(bytes.size()));
        }
        if (!bytes.empty()) {
            std::memcpy(data_ + size_, bytes.data(), bytes.size());
            size_ += bytes.size();
        }
        return {};
    }

    // Appends one byte. OutOfMemory when the buffer cannot grow.
    [[nodiscard]] Result<void> push(char c) noexcept {
        if (size_ == capacity_) [[unlikely]] {
            TRY(grow(1));
        }
        data_[size_++] = c;
        return {};
    }

    // Room for at least `n` more bytes: the returned pointer is where they go;
    // commit() then counts the bytes actually written. OutOfMemory when the
    // buffer cannot grow.
    [[nodiscard]] Result<char*> reserve(std::size_t n) noexcept {
        if (n > capacity_ - size_) [[unlikely]] {
            TRY(grow(n));
        }
        return data_ + size_;
    }
    // Counts `n` bytes written after reserve(m), n <= m.
    void commit(std::size_t n) noexcept { size_ += n; }

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::pmr::memory_resource* resource() const noexcept { return resource_; }

    // Forgets the bytes held; the storage stays for reuse.
    void clear() noexcept { size_ = 0; }

private:
    // Makes room for `extra` more bytes.
    [[nodiscard]] Result<void> grow(std::size_t extra) noexcept;
    void release() noexcept;

    std::pmr::memory_resource* resource_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

namespace detail {

// The JSON string for `text`: quotes, and escapes for '"', '\\' and the
// control bytes below 0x20 (\b \f \n \r \t, else \u00XX). Other bytes,
// well-formed UTF-8 sequences included, are copied as they are; each
// ill-formed sequence (its longest valid start, or one stray byte) becomes
// U+FFFD, so the result is always valid UTF-8.
[[nodiscard]] Result<void> writeString(Buffer& out, std::string_view text) noexcept;
[[nodiscard]] Result<void> writeSigned(Buffer& out, long long value) noexcept;
[[nodiscard]] Result<void> writeUnsigned(Buffer& out, unsigned long long value) noexcept;
[[nodiscard]] Result<void> writeDouble(Buffer& out, double value) noexcept;
[[nodiscard]] Result<void> writeFloat(Buffer& out, float value) noexcept;

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires(const std::ranges::range_value_t<const T>& entry) {
    { entry.first } -> std::convertible_to<std::string_view>;
    entry.second;
};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
[[nodiscard]] Result<void> writeValue(Buffer& out, const T& value, const Options& options) noexcept;

template <class T>
[[nodiscard]] Result<void> writeMembers(Buffer& out, const T& value, const Options& options) noexcept {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    bool first = true;
    bool failed = false;
    Error error{};
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (failed) {
            return;
        }
        const auto& field = value.*member.pointer;
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (IsOptional<Field>::value) {
            if (!field.has_value() && !options.emit_null_optional_fields) {
                return;
            }
        }
        // The names are C++ identifiers: no byte of them needs escaping.
        const std::string_view name = member.name;
        auto room = out.reserve(name.size() + 4);
        if (!room) {
            failed = true;
            error = room.error();
            return;
        }
        char* p = *room;
        if (!first) {
            *p++ = ',';
        }
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        out.commit(static_cast<std::size_t>(p - *room));
        first = false;
        if (auto written = writeValue(out, field, options); !written) {
            failed = true;
            error = written.error();
        }
    });
    if (failed) {
        return fail(error);
    }
    return {};
}

template <class T>
[[nodiscard]] Result<void> writeValue(Buffer& out, const T& value, const Options& options) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
        return out.append(value ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
        return out.append("null");
    } else if constexpr (kIsCharType<T>) {
        static_assert(!kIsCharType<T>, "a single character has no JSON form: write a string view");
        return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return writeSigned(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        return writeUnsigned(out, value);
    } else if constexpr (std::is_same_v<T, float>) {
        return writeFloat(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return writeDouble(out, static_cast<double>(value));
    } else if constexpr (StringLike<T>) {
        return writeString(out, std::string_view(value));
    } else if constexpr (IsOptional<T>::value) {
        if (!value.has_value()) {
            return out.append("null");
        }
        return writeValue(out, *value, options);
    } else if constexpr (std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value) {
        if (const char* name = boost::describe::enum_to_string(value, nullptr)) {
            return writeString(out, name);
        }
        return writeValue(out, static_cast<std::underlying_type_t<T>>(value), options);
    } else if constexpr (Described<T>) {
        TRY(out.push('{'));
        TRY(writeMembers(out, value, options));
        return out.push('}');
    } else if constexpr (MapLike<T>) {
        TRY(out.push('{'));
        bool first = true;
        for (const auto& entry : value) {
            if (!first) {
                TRY(out.push(','));
            }
            first = false;
            TRY(writeString(out, std::string_view(entry.first)));
            TRY(out.push(':'));
            TRY(writeValue(out, entry.second, options));
        }
        return out.push('}');
    } else if constexpr (std::ranges::input_range<const T>) {
        TRY(out.push('['));
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                TRY(out.push(','));
            }
            first = false;
            TRY(writeValue(out, element, options));
        }
        return out.push(']');
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form: describe it with BOOST_DESCRIBE_STRUCT");
        return {};
    }
}

}  // namespace detail

// Appends the JSON text of `value` to `out`, after the bytes it already
// holds. OutOfMemory when `out` cannot grow; the bytes appended before the
// failure stay.
template <class T>
[[nodiscard]] Result<void> write(Buffer& out, const T& value, const Options& options = {}) noexcept {
    return detail::writeValue(out, value, options);
}

}  // namespace tarvik::json
