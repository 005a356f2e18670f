// JPEG 2000 bare code streams: the same glue as fuzz_jp2 without the boxes.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftJ2K, &TImageIO::LoadJ2kStream});
    return 0;
}
