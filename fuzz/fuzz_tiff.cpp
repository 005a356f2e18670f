// TIFF: our own reader (directories, strips and tiles, LZW, PackBits, the CCITT codings,
// JPEG strips, every depth). No writer yet, so no round trip.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftTIFF, &TImageIO::LoadTiffStream});
    return 0;
}
