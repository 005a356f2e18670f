#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "imagebuffer.h"

namespace morvane {

class TStream;
class TImageParams;
struct TIcoSize;
struct TProgressRec;
struct TReadContext;
struct TWriteContext;

// Reads one image of the icon at the stream's position: entry params.IcoImageIndex,
// skipping entries whose size bytes are 0 unless none is left. A stream starting with
// "BM" is read as a BMP file. Fills params.IcoSizes and params.IcoBitCounts from the
// directory (a ParamsOnly read too), the general fields from the chosen image. Bitmap
// entries are decoded by the BMP reader into pf1g (1 bit) or pf24RGB, PNG entries by the
// PNG reader (their alpha goes into the buffer itself). Pixels the AND mask makes
// transparent take params.IcoBackground; unless `noAlpha`, `alphaMask` receives an 8-bit
// mask when the image has any transparency. An index outside a non-empty directory
// returns without reading (Aborting stays clear); an empty directory, an entry without a
// depth, a malformed or cut entry, a stream error or a failed allocation set Aborting
// (the rows decoded stay). Never throws.
void ReadIcoStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool noAlpha,
                   std::unique_ptr<TPixelMask>& alphaMask, TProgressRec& progress,
                   bool paramsOnly);

// Writes an icon of one image per size of `sizes`, each resampled from `bitmap` (pf24RGB
// or pf1g) and stored at the depth of the same entry of `bitCounts` (1, 4, 8, 24, 32, 0
// for params.BitsPerSample/SamplesPerPixel; anything else 24). 4- and 8-bit images get
// quantized palettes whose entry 0 (black) marks transparency. The directory is written
// last. params.ColorMap is left holding the last palette written. No size at all writes
// the 6-byte header and sets Aborting, as do a short write, a stream error, a failed
// allocation and a cancel. Never throws.
void WriteIcoStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                    std::span<const int32_t> bitCounts, std::span<const TIcoSize> sizes,
                    TProgressRec& progress);

// The registry's entries (type code 6). The save writes the leading sizes of
// params.IcoSizes whose width is at least 1, with their bit counts.
void ReadIcoCodec(TReadContext& context);
void WriteIcoCodec(TWriteContext& context);

}  // namespace morvane
