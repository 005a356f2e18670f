// BMP: our own reader (every depth, bit fields, RLE4 and RLE8) and, for the round trip,
// our own writer.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftBMP, &TImageIO::LoadBmpStream, &TImageIO::SaveBmpStream});
    return 0;
}
