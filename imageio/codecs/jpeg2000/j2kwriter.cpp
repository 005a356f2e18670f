/*
 * Converts an image buffer into a J2kOutImage and has it encode to a stream, either as a JP2 file
 * or as a bare code stream. WriteJ2000 picks a sample precision and builds a table that scales
 * 8-bit values to it. It then fills one plane per component, row by row, while stepping the
 * progress record. The string from J2000OptionString carries the rate and progression order to
 * Encode. WriteJ2000Stream turns stream errors and allocation failures into an abort, and the two
 * codec entry points only choose the container.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "imagebuffer.h"
#include "ioframe.h"
#include "j2kcodec.h"
#include "openjpegglue.h"
#include "streams.h"

namespace morvane {

namespace {

// Precisions the encoder is given; a record holding something else (32-bit float
// samples, say) writes 8 bits.
constexpr int kMaxPrecision = 16;

void WriteJ2000(TStream& stream, TImageBuffer& bitmap, TImageParams& params, int format,
                TProgressRec& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const bool oneBit = bitmap.PixelFormat() == pf1g;
    if (oneBit) {
        params.BitsPerSample = 1;
        params.J2000ColorSpace = 0;
    }
    int precision = params.BitsPerSample;
    // A precision outside 1..16 falls back to 8, so the shift below never exceeds 16.
    if (precision < 1 || precision > kMaxPrecision)
        precision = 8;
    // The largest sample value: 255 at 8 bits, 4095 at 12, 65535 at 16.
    const uint32_t maximum = (1u << precision) - 1;
    // round(v / 255 * m) for every 8-bit value.
    std::array<int32_t, 256> scale{};
    for (int v = 0; v < 256; ++v)
        scale[size_t(v)] = int32_t(std::nearbyint(double(v) / 255.0 * maximum));

    const bool grey = params.J2000ColorSpace == 0;
    // Only a colour output gets a fourth, alpha component; a grey output drops the transparency.
    const TImageBuffer* alpha = bitmap.HasTransparency() && !grey ? bitmap.AlphaIfAny() : nullptr;
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    J2kOutImage image(uint32_t(width), uint32_t(height), uint32_t(precision), grey, alpha != nullptr);
    if (!image.Valid()) {
        progress.Abort();
        return;
    }
    const int components = image.ComponentCount();
    // Sized for the largest case: grey has 1 component, colour 3, and colour with alpha 4.
    int32_t* planes[4] = {};
    for (int c = 0; c < components; ++c)
        planes[c] = image.Samples(c);

    progress.Start(height);
    for (int32_t y = 0; y < height && !progress.IsAborting(); ++y) {
        const uint8_t* row = bitmap.RowPointer(y);
        const size_t at = size_t(y) * size_t(width);
        if (oneBit) {
            // A bit of a 1-bit image is its own sample; a colour image from it is 0 or m.
            for (int32_t x = 0; x < width; ++x) {
                // The most significant bit comes first. For x = 10 this reads byte 1 and shifts by
                // 5.
                const int32_t bit = row[x / 8] >> (7 - x % 8) & 1;
                for (int c = 0; c < components; ++c)
                    planes[c][at + size_t(x)] = bit ? int32_t(maximum) : 0;
            }
        } else if (grey) {
            for (int32_t x = 0; x < width; ++x) {
                // Each pixel is three bytes, and p[2] feeds the first component.
                const uint8_t* p = row + size_t(x) * 3;
                planes[0][at + size_t(x)] = scale[size_t(std::clamp(GrayOf(p[2], p[1], p[0]), 0, 255))];
            }
        } else {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = row + size_t(x) * 3;
                planes[0][at + size_t(x)] = scale[p[2]];
                planes[1][at + size_t(x)] = scale[p[1]];
                planes[2][at + size_t(x)] = scale[p[0]];
            }
            if (alpha) {
                const uint8_t* a = alpha->RowPointer(y);
                for (int32_t x = 0; x < width; ++x)
                    planes[3][at + size_t(x)] = scale[a[x]];
            }
        }
        progress.Step();
    }
    // A cancelled save still encodes (rows not filled are 0); the frame drops the file.
    std::string message;
    // Format 0 selects JP2 boxes; any other value writes the bare code stream.
    const J2kFormat container = format == 0 ? J2kFormat::Jp2 : J2kFormat::CodeStream;
    if (!image.Encode(stream, container,
                      J2000OptionString(params.J2000Rate, params.J2000Progression), message))
        progress.Abort();
}

}  // namespace

std::string J2000OptionString(double rate, int progression) {
    char number[64];
    const auto result = std::to_chars(number, number + sizeof number, rate);
    std::string options = "rate=" + std::string(number, result.ptr);
    // Any other progression value adds no prg word, so Encode keeps its LRCP default.
    if (progression == 0)
        options += " prg=lrcp";
    else if (progression == 1)
        options += " prg=rlcp";
    return options;
}

void WriteJ2000Stream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, int format,
                      TProgressRec& progress) {
    try {
        WriteJ2000(stream, bitmap, params, format, progress);
    } catch (const EStreamError&) {
        progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

void WriteJp2Codec(TWriteContext& context) {
    WriteJ2000Stream(context.Stream, context.Bitmap, context.Params, 0, context.Progress);
}

void WriteJ2kCodec(TWriteContext& context) {
    WriteJ2000Stream(context.Stream, context.Bitmap, context.Params, 1, context.Progress);
}

}  // namespace morvane
