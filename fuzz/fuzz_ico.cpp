// Icons: the directory, each entry through the BMP reader's DIB path or PNG, the AND
// mask. The writer resamples to its own sizes, so there is no round trip.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size, {morvane::ftICO, &TImageIO::LoadIcoStream});
    return 0;
}
