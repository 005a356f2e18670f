// JPEG: libjpeg behind our glue, the start-of-image search, the ICC, IPTC and XMP
// markers. Lossy, so no round trip.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftJPEG, &TImageIO::LoadJpegStream});
    return 0;
}
