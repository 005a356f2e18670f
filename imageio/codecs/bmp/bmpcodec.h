#pragma once

#include <cstdint>
#include <memory>

#include "imagebuffer.h"

namespace morvane {

class TStream;
class TImageBuffer;
class TImageParams;
class TPixelMask;
struct TProgressRec;
struct TReadContext;
struct TWriteContext;

// The 1-bit image of a 1-bit save (BMP, and PNG's grey 1-bit) and its two palette colours
// (entry 0, entry 1).
struct TwoColourImage {
    std::unique_ptr<TImageBuffer> Bits;  // nullptr: write the buffer itself (pf1g)
    TBGRTriple Colours[2] = {{0, 0, 0}, {255, 255, 255}};
};

// Scans for exactly two colours; with them, a 1-bit copy whose 0 is the darker colour.
// Otherwise the black-and-white conversion of a copy. Bits stays nullptr for a pf1g
// buffer, and when memory is short for the two-colour copy; it is empty when the
// conversion could not be made.
TwoColourImage MakeTwoColour(const TImageBuffer& bitmap);

// Writes one complete BMP file (file header, info header, palette, rows) at the stream's
// current position. The depth follows params.BitsPerSample and SamplesPerPixel (1, 4 or
// 8 bits through a palette, else 24, or 32 when the buffer has alpha); the palette
// written is left in params.ColorMap. `writeAlpha` puts the alpha channel in the fourth
// byte of 32-bit pixels (255 otherwise). Accepts pf1g, pf8p and pf24RGB buffers (other
// formats cross as a pf24RGB copy; the buffer itself is not changed). A short write, a
// stream error (EStreamError) or Aborting stops it before the next row and leaves the
// headers incomplete; never throws.
void WriteBmpStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool writeAlpha,
                    TProgressRec& progress);

// Reads the BMP file at the stream's position into `bitmap` (pf1g for 1-bit files whose
// palette is black and white; pf8p for other files of up to 8 bits when
// params.IsNativePixelFormat; else pf24RGB) and fills the
// general and BMP fields of `params`. `sizeHint` bounds the file in bytes (0: the file
// header's size). With `paramsOnly`, or a width or height of 0, nothing is allocated or
// decoded. `alphaMask` receives an 8-bit mask of the image's size when a 32-bit file
// holds a usable alpha byte and `noAlpha` is false; a decode drops any other mask, and
// the alpha the buffer held. Never throws: a malformed, truncated or unsupported file, or
// a stream error (EStreamError), sets Aborting; the rows decoded so far stay in the buffer.
void ReadBmpStream(TStream& stream, TImageBuffer& bitmap, int32_t sizeHint, bool noAlpha,
                   std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly, TProgressRec& progress,
                   TImageParams& params);

// The device-independent bitmap alone, from its info header on: what a BMP file holds
// after its 14-byte file header, and what an icon holds for each image.
struct BmpDibSource {
    // Stream position the data offset counts from (the file header's position), and the
    // offset of the pixel data from there; an offset of 0 means the pixels follow the
    // palette.
    int64_t Start = 0;
    uint32_t DataOffset = 0;
    // Bytes from Start that belong to the bitmap (bounds compressed data); 0 takes the
    // info header's image size, and failing that the rest of the stream.
    int64_t SizeHint = 0;
    // Icon images: the header's height counts the image and its AND mask, so the image
    // has half of it.
    bool HalveHeight = false;
};

// What ReadBmpDib found, for a caller that reads on (an icon's AND mask).
struct BmpDibLayout {
    int32_t Width = 0, Height = 0;  // of the image (after HalveHeight)
    int BitsPerPixel = 0;
    bool TopDown = false;
    int64_t PixelsEnd = 0;  // stream position after the last byte of pixel data read
};

// Reads the info header, palette, masks and pixels at the stream's position; the rules
// and failures of ReadBmpStream.
BmpDibLayout ReadBmpDib(TStream& stream, const BmpDibSource& source, TImageBuffer& bitmap,
                        bool noAlpha, std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly,
                        TProgressRec& progress, TImageParams& params);

// The registry's entries (type code 5): the load passes no size hint and reads alpha only
// when params.BmpAlphaChannel is set; the save writes alpha by the same field.
void ReadBmpCodec(TReadContext& context);
void WriteBmpCodec(TWriteContext& context);
// Only 32-bit output with params.BmpAlphaChannel keeps the alpha.
bool BmpKeepsAlpha(const TImageBuffer& bitmap, const TImageParams& params);

}  // namespace morvane
