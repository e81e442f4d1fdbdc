// libFuzzer target: frames written with the server's header writer come back
// unchanged through the frame reader.
#include "round_trip_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarvik::websocket::fuzz::roundTripOne(data, size);
}
