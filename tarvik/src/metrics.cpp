/*
 * Defines the one process-wide Metrics object, constant-initialized before any dynamic
 * initialization.
 */
#include <tarvik/metrics.hpp>

namespace tarvik::metrics {

constinit Metrics metrics{};

}  // namespace tarvik::metrics
