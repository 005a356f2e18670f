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
struct TWriteContext;

// Reads image params.GifImageIndex of the GIF file at the stream's position (any header
// starting with "GIF") into `bitmap`: pf1g for a black-then-white two-entry table, pf8p
// with the table as palette when params.IsNativePixelFormat, else pf24RGB. Fills the GIF
// fields of `params` (the selected image's position, timing, transparency, table) and
// appends every non-empty comment sub-block of the file to params.GifComments.
// `imageCounter` receives the number of image descriptors in the file (also ImageCount
// and GifImageCount). `alphaMask` receives an 8-bit mask (0 where the transparent index
// is) when the image has a transparent pixel and `noAlpha` is false. With `paramsOnly`
// no pixel is decoded. Decodes through params.GifLzwDecompress (else the process-wide
// default). Never throws: a malformed file, an image index beyond the last image, an
// image its data could not fill or a stream error sets Aborting; rows decoded before an
// error stay.
void ReadGifStream(TStream& stream, TImageBuffer& bitmap, int32_t& imageCounter,
                   TImageParams& params, TProgressRec& progress, bool paramsOnly,
                   std::unique_ptr<TPixelMask>& alphaMask, bool noAlpha);

// Writes `bitmap` as a one-image GIF file at the stream's position: params.BitsPerSample
// bits per pixel (1 to 8; more is taken as 8), a global colour table, a graphic control
// extension, the image (interlaced with params.GifInterlaced), a comment extension with
// params.GifComments and the trailer. An alpha buffer reserves the last table entry for
// the pixels whose alpha is below 255 (and sets params.GifFlagTranspColor). Encodes
// through params.GifLzwCompress (else the process-wide default). Never throws: a short
// write, a stream error or a missing encoder sets Aborting.
void WriteGifStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                    TProgressRec& progress);

// The registry's entries (type code 2). The load decodes each image up to
// params.GifImageIndex once, in one pass over the file, and draws them in turn on a canvas
// of the logical screen (a file of one image gives that image at its own size); the
// parameter query reads the fields without decoding.
void ReadGifCodec(TReadContext& context);
void WriteGifCodec(TWriteContext& context);

}  // namespace morvane
