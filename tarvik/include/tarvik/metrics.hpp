#pragma once

#include <cstdint>

#include <metrics/counter.hpp>

namespace tarvik::metrics {

// The process-wide counters, shared by every HTTP worker, pool thread and
// server in the process. Each is an atomic add without a lock; nothing in the
// server reads them. alloc_unescape keeps its place among the named counters,
// but this server never allocates a buffer to unescape into, so it stays 0.
struct Metrics {
    counter::Counter::Impl connections{counter::kPreamble<"tarvik_connections">};
    counter::Counter::Impl requests{counter::kPreamble<"tarvik_requests">};
    counter::Counter::Impl timeout_request{counter::kPreamble<"tarvik_timeout_request">};
    counter::Counter::Impl timeout_keepalive{counter::kPreamble<"tarvik_timeout_keepalive">};
    counter::Counter::Impl alloc_buffer_empty{counter::kPreamble<"tarvik_alloc_buffer_empty">};
    counter::Counter::Impl alloc_buffer_large{counter::kPreamble<"tarvik_alloc_buffer_large">};
    counter::Counter::Impl alloc_unescape{counter::kPreamble<"tarvik_alloc_unescape">};
    counter::Counter::Impl internal_error{counter::kPreamble<"tarvik_internal_error">};
    counter::Counter::Impl invalid_request{counter::kPreamble<"tarvik_invalid_request">};
    counter::Counter::Impl header_too_big{counter::kPreamble<"tarvik_header_too_big">};
    counter::Counter::Impl body_too_big{counter::kPreamble<"tarvik_body_too_big">};
};

// The one instance, initialised when the program is loaded.
extern Metrics metrics;

// An accepted socket, counted right after accept succeeds.
inline void connection() noexcept { metrics.connections.incr(); }
// A request job starting on a pool thread.
inline void request() noexcept { metrics.requests.incr(); }
// `count` connections closed by one deadline sweep (request deadline).
inline void timeoutRequest(std::uint64_t count) noexcept { metrics.timeout_request.incrBy(count); }
// `count` kept-alive connections closed by one deadline sweep.
inline void timeoutKeepalive(std::uint64_t count) noexcept { metrics.timeout_keepalive.incrBy(count); }
// A body buffer of `size` bytes asked for while no pooled buffer is free.
inline void allocBufferEmpty(std::uint64_t size) noexcept { metrics.alloc_buffer_empty.incrBy(size); }
// A body buffer of `size` bytes, larger than the pooled buffers.
inline void allocBufferLarge(std::uint64_t size) noexcept { metrics.alloc_buffer_large.incrBy(size); }
// A parse failure answered 500.
inline void internalError() noexcept { metrics.internal_error.incr(); }
// A request answered 400 or 431.
inline void invalidRequest() noexcept { metrics.invalid_request.incr(); }
// A request head that filled the static request buffer unfinished.
inline void headerTooBig() noexcept { metrics.header_too_big.incr(); }
// A request answered 413.
inline void bodyTooBig() noexcept { metrics.body_too_big.incr(); }

}  // namespace tarvik::metrics
