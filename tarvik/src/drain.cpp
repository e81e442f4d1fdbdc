/*
 * Reads the rest of a request body through a 4 KiB scratch buffer and discards it, stopping when
 * read returns 0 or fails.
 */
#include <tarvik/drain.hpp>

#include <cstddef>
#include <cstdint>

#include <tarvik/request.hpp>

namespace tarvik {

Result<void> drain(request::Request& req) noexcept {
    constexpr std::uint64_t kDrainTimeoutMs = 2000;
    auto reader = TRY(req.reader(kDrainTimeoutMs));
    char buf[4096];
    for (;;) {
        std::size_t n = TRY(reader.read(buf));
        if (n == 0) {
            return {};
        }
    }
}

}  // namespace tarvik
