// libFuzzer target: the frame reader fed whole, in random pieces and byte by byte.
#include "frame_reader_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarvik::websocket::fuzz::frameReaderOne(data, size);
}
