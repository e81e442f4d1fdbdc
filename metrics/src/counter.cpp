#include <metrics/counter.hpp>

// Everything of the counter is inline; this unit checks the preamble builder
// once at compile time.
namespace tarvik::counter {
static_assert(kPreamble<"tarvik_requests"> == "# TYPE tarvik_requests counter\ntarvik_requests ");
}  // namespace tarvik::counter
