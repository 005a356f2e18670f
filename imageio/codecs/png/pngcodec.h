#pragma once

#include <stdexcept>

#include "imagebuffer.h"

namespace morvane {

class TStream;
class TImageParams;
struct TProgressRec;
struct TReadContext;
struct TWriteContext;

// Raised by the PNG writer for every library error: "Error on creating PNG".
class EInvalidGraphic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kPngCreateError = "Error on creating PNG";

// Decodes the PNG image at the stream's position into `bitmap` (pf1g, pf24RGB with an
// alpha buffer when the file has transparency, or with `params.IsNativePixelFormat`
// pf8p, pf8g or pfGray16) and fills the general and PNG fields of `params`; alpha the
// buffer held before is dropped. Never throws: corrupt, truncated or unsupported data
// sets Aborting in `progress`, and the rows read so far stay in the buffer.
void ReadPngStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool paramsOnly,
                   TProgressRec& progress);

// Encodes `bitmap` with the options of `params` (BitsPerSample and SamplesPerPixel choose
// the colour type; BitsPerSample may be raised to 8 in the record). `alphaMask` (8 bits,
// may be nullptr) is the image's alpha; one flagged FullyOpaque counts as none. A short
// write sets Aborting and ends the file early; any library error sets Aborting and
// throws EInvalidGraphic.
void WritePngStream(TStream& stream, const TImageBuffer& bitmap, TImageParams& params,
                    const TPixelMask* alphaMask, TProgressRec& progress);

// The registry's entries (type code 8). The load takes the frame's background as the
// default of PngBackground and hands PngBackground back to the frame; the save hands
// the buffer's alpha over as a mask.
void ReadPngCodec(TReadContext& context);
void WritePngCodec(TWriteContext& context);
// Every layout keeps the alpha (as an alpha channel or a transparent palette entry) but
// the 1-bit grey one.
bool PngKeepsAlpha(const TImageBuffer& bitmap, const TImageParams& params);

}  // namespace morvane
