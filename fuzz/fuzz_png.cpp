// PNG: libpng behind our glue (its allocation budget, the row paths, text and
// background chunks) and, for the round trip, the writer.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftPNG, &TImageIO::LoadPngStream, &TImageIO::SavePngStream});
    return 0;
}
