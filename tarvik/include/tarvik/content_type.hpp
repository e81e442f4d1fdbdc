#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvik {

// The kinds of response body. Each has a prepared Content-Type header line
// except UNKNOWN, the last, which writes none.
enum class ContentType : std::uint8_t {
    BINARY,
    CSS,
    CSV,
    EOT,
    EVENTS,
    GIF,
    GZ,
    HTML,
    ICO,
    JPG,
    JS,
    JSON,
    OTF,
    PDF,
    PNG,
    SVG,
    TAR,
    TEXT,
    TTF,
    WASM,
    WEBP,
    WOFF,
    WOFF2,
    XML,
    UNKNOWN,
};

namespace detail {
inline constexpr std::array<std::string_view, 25> kContentTypeLines = {
    "Content-Type: application/octet-stream\r\n",
    "Content-Type: text/css; charset=UTF-8\r\n",
    "Content-Type: text/csv; charset=UTF-8\r\n",
    "Content-Type: application/vnd.ms-fontobject\r\n",
    "Content-Type: text/event-stream; charset=UTF-8\r\n",
    "Content-Type: image/gif\r\n",
    "Content-Type: application/gzip\r\n",
    "Content-Type: text/html; charset=UTF-8\r\n",
    "Content-Type: image/vnd.microsoft.icon\r\n",
    "Content-Type: image/jpeg\r\n",
    "Content-Type: text/javascript; charset=UTF-8\r\n",
    "Content-Type: application/json; charset=UTF-8\r\n",
    "Content-Type: font/otf\r\n",
    "Content-Type: application/pdf\r\n",
    "Content-Type: image/png\r\n",
    "Content-Type: image/svg+xml\r\n",
    "Content-Type: application/x-tar\r\n",
    "Content-Type: text/plain; charset=UTF-8\r\n",
    "Content-Type: font/ttf\r\n",
    "Content-Type: application/wasm\r\n",
    "Content-Type: image/webp\r\n",
    "Content-Type: font/woff\r\n",
    "Content-Type: font/woff2\r\n",
    "Content-Type: text/xml; charset=UTF-8\r\n",
    "",
};
}  // namespace detail

// The longest prepared Content-Type line, in bytes.
inline constexpr std::size_t kMaxContentTypeLine = 48;

// The prepared "Content-Type: ...\r\n" line of `type`; empty for UNKNOWN and
// for a value outside the enumeration.
[[nodiscard]] constexpr std::string_view contentTypeLine(ContentType type) noexcept {
    const auto index = static_cast<std::size_t>(type);
    return index < detail::kContentTypeLines.size() ? detail::kContentTypeLines[index] : std::string_view();
}

}  // namespace tarvik
