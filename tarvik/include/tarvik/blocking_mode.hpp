#pragma once

namespace tarvik {

// Whether the server runs without event loops: false, every HTTP worker runs
// its own event loop. The listening socket is opened non-blocking for that
// reason; code that would differ between the two modes branches on this.
[[nodiscard]] constexpr bool blockingMode() noexcept { return false; }

}  // namespace tarvik
