/*
 * Splits a request target at its first '?' into path and query, and checks that a target holds
 * only printable ASCII.
 */
#include <tarvik/url.hpp>

namespace tarvik::url {

Url Url::parse(std::string_view raw) noexcept {
    const auto q = raw.find('?');
    if (q == std::string_view::npos) {
        return Url{raw, raw, {}};
    }
    // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
    return Url{raw, raw.substr(0, q), raw.substr(q + 1)};
}

bool Url::isValid(std::string_view target) noexcept {
    for (char c : target) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace tarvik::url
