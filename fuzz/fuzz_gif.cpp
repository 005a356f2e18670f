// GIF: our own reader (the LZW engine, frame composition, interlacing, extensions) and,
// for the round trip, our own writer. The writer may merge colours (a composed frame
// can hold more than a palette's worth, the transparent entry takes one), so only the
// size must survive it.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size,
                              {morvane::ftGIF, &TImageIO::LoadGifStream, &TImageIO::SaveGifStream,
                               /*ExactColours=*/false});
    return 0;
}
