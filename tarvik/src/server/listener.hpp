#pragma once

#include <cstdint>

#include <tarvik/config.hpp>
#include <tarvik/error.hpp>
#include <tarvik/fd.hpp>

namespace tarvik::server {

// Opens the server's listening socket on the address of `cfg` (resolved
// anew, so a stale file at a Unix-domain path is removed first): a stream
// socket, close-on-exec and non-blocking; TCP_NODELAY unless the address is
// a Unix-domain one; SO_REUSEADDR; SO_REUSEPORT when more than one worker
// accepts on it and the address is not a Unix-domain one; bound, and
// listening with a backlog of 1024. The socket is closed on any failure.
// Errors: the address resolution's, the socket calls' (AddressInUse, ...).
[[nodiscard]] Result<UniqueFd> openListener(const config::Config& cfg, std::uint32_t worker_count) noexcept;

}  // namespace tarvik::server
