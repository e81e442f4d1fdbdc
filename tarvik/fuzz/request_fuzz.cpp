// libFuzzer target: the request parser and the target splitter.
#include "request_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarvik::fuzz::requestOne(data, size);
}
