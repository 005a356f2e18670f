// JPEG 2000 in its JP2 box format: OpenJPEG behind our glue (stream binding, message
// routing, component layouts and colour spaces). Lossy by default: no round trip.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftJP2, &TImageIO::LoadJp2Stream});
    return 0;
}
