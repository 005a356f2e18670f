#pragma once

#include <cstdint>
#include <memory>

namespace morvane {

class TStream;
class TImageBuffer;
class TImageParams;
class TPixelMask;
struct TProgressRec;
struct TReadContext;

// Reads one page of the TIFF structure at the stream (params.TiffImageIndex, or the
// SubIFD params.TiffSubIndex of it, or only its tile params.TiffTileIndex) into `bitmap`
// and fills the TIFF, EXIF and general fields of `params`; `pageCount` receives the
// number of directories in the main chain. With `streamBase` the header starts at the
// stream's position and every offset counts from there, otherwise offsets are absolute.
// `alphaMask` receives an 8-bit mask of the image's size (255 opaque) when the layout has
// alpha and `noAlpha` is false. With `paramsOnly` nothing is allocated or decoded.
//
// Untrusted input: no buffer is made larger than the data could fill (an image of more
// than 64 MB must be reachable from the file's bytes at its codec's largest expansion),
// every loop ends with the data, and IFD chains with cycles end at the first repeat.
// Never throws: a malformed, truncated or unsupported file, or a stream error, sets
// Aborting; the rows decoded so far stay in the buffer.
void ReadTiffStream(TImageBuffer& bitmap, TStream& stream, int32_t& pageCount, bool noAlpha,
                    bool streamBase, std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly,
                    TProgressRec& progress, TImageParams& params);

// The registry's entry (type code 1): the frame's load and parameter query. The header
// is taken at the stream's position (after a stream block header, say), alpha is read.
void ReadTiffCodec(TReadContext& context);

}  // namespace morvane
