#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "imagingdefs.h"

namespace morvane {

// What a TIFF image's samples are, as far as turning them into buffer pixels goes.
struct TiffSampleInfo {
    uint32_t Photometric = 2;
    uint32_t SamplesPerPixel = 1;
    uint32_t BitsPerSample = 1;
    std::vector<uint32_t> ExtraSamples;  // at most 10 values
    uint32_t SubsamplingH = 2, SubsamplingV = 2;
    const std::vector<TRGB>* ColorMap = nullptr;  // 2^BitsPerSample entries, or empty
    bool Native = false;                          // IsNativePixelFormat
    bool LookAtMolli = false;  // Software "Look@Molli v1.1": 16-bit grey holds 12 bits
};

struct TiffLayout;

// Turns `width` pixels of one row of normalised samples (below) into `dst`, a row of the
// layout's pixel format, and, when `alpha` is not nullptr, their alpha into `alpha`
// (8 bits per pixel). Returns the smallest alpha value written (255 when none).
using TiffRowConverter = int (*)(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int width,
                                 const TiffLayout& layout);

// A layout the reader converts, chosen once per image.
//
// Normalised samples, what the converters read: 1-bit images keep their packed bits
// (most significant first); other depths below 8 take one byte per sample; 8-bit samples
// are bytes; 16-bit samples are little-endian words, whatever the file's byte order.
// YCbCr rows are the file's data units (luma samples, then Cb and Cr).
struct TiffLayout {
    TPixelFormatKind Format = pf24RGB;  // of the bitmap
    int Samples = 1;                    // samples per pixel in a normalised row
    int Bits = 8;                       // bits per sample in the file
    int AlphaSample = -1;               // sample that goes to the alpha mask, or -1
    bool Associated = false;            // colours are premultiplied by that alpha
    bool Invert = false;                // grey and bilevel: complement the values
    int GreyScale = 1;                  // grey below 8 bits: factor to 0..255
    int Shift16 = 8;                    // 16-bit grey: right shift to 8 bits
    int SubsamplingH = 1;               // YCbCr: luma samples per data unit
    std::vector<TRGB> Palette;          // palette layouts: 2^Bits colours
    TiffRowConverter Convert = nullptr;

    // Bytes of one normalised row of `width` pixels.
    uint64_t NormalisedRowBytes(uint64_t width) const;
    // Bytes of one row as stored in the file (chunky), `width` pixels.
    uint64_t FileRowBytes(uint64_t width) const;
};

// The layout of the table of converted layouts that fits `info`, or nothing for a layout
// the reader does not convert (12-bit samples, grey of 3, 5 or 6 bits, YCbCr subsampled
// other than 2 x 1 or 1 x 1, ...).
std::optional<TiffLayout> ChooseTiffLayout(const TiffSampleInfo& info);

// Whether the reader makes an alpha mask for this image (before knowing the layout).
bool TiffWantsAlphaMask(const TiffSampleInfo& info);

}  // namespace morvane
