// GIF: our own reader (the LZW engine, frame composition, interlacing, extensions) and,
// for the round trip, our own writer. The writer may merge colours (a composed frame
// can hold more than a palette's worth, the transparent entry takes one), so only the
// size must survive it. A side above 65000 needs 2000 bytes of data behind it (the
// reader's guard against huge empty images), which a save of a flat image may not have.
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using morvane::TImageIO;
    morvane::fuzz::CheckImage(data, size,
                              {morvane::ftGIF, &TImageIO::LoadGifStream, &TImageIO::SaveGifStream,
                               /*ExactColours=*/false, /*RoundTripMaxSide=*/65000});
    return 0;
}
