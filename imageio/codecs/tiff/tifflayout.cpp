/*
 * Chooses, from a TIFF image's photometric interpretation, samples per pixel and bit depth, the
 * bitmap format and the row converter that reads its normalised samples, and gives the byte sizes
 * of its rows. ChooseTiffLayout tries its cases in a fixed order and returns the first that
 * matches, setting the fields its converter reads (inversion, alpha sample, grey scale factor,
 * shift, palette, subsampling). The reader then calls Convert once per row with that same layout.
 * Each converter writes the bitmap's pixel bytes and, when given an alpha row, its 8-bit alpha,
 * and returns the least alpha written, so a mask that stayed at 255 can be marked opaque.
 */
#include "tifflayout.h"

#include <algorithm>
#include <cstring>

#include "colorconv.h"

namespace morvane {

namespace {

// Photometric interpretations (TIFF 6.0, section 3 and 16).
constexpr uint32_t kWhiteIsZero = 0, kBlackIsZero = 1, kRgb = 2, kPalette = 3, kSeparated = 5,
                   kYCbCr = 6, kCieLab = 8;

// Buffer pixels are stored blue, green, red: the reverse of the file's red-first samples.
void PutBgr(uint8_t* p, TBGRTriple c) {
    p[0] = c.rgbtBlue;
    p[1] = c.rgbtGreen;
    p[2] = c.rgbtRed;
}

int ConvertBilevel(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout& l) {
    // The row stays packed: width 10 gives 2 bytes. The complement also flips the unused low bits
    // of the last byte.
    const size_t bytes = (size_t(width) + 7) / 8;
    if (l.Invert) {
        for (size_t i = 0; i < bytes; ++i)
            dst[i] = uint8_t(~src[i]);
    } else {
        std::memcpy(dst, src, bytes);
    }
    return 255;
}

// Straight colour from a premultiplied one: c / (alpha / 255), alpha taken as at least 1.
uint8_t Unpremultiply(int c, int alpha) {
    // Worked values: colour 100 with alpha 128 gives 100 * 255 / 128 = 199; colour 200 with alpha
    // 100 gives 510, clamped to 255. Alpha 0 counts as 1, so any non-zero colour becomes 255.
    return uint8_t(std::min(c * 255 / std::max(alpha, 1), 255));
}

int ConvertRgb8(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int width, const TiffLayout& l) {
    const int s = l.Samples;
    int least = 255;
    // With no alpha sample, or no mask to fill, only the colour is copied and 255 is returned. The
    // three-sample branch has a fixed stride; the general one skips every sample after the third.
    if (l.AlphaSample < 0 || !alpha) {
        if (s == 3) {
            for (int x = 0; x < width; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            for (int x = 0; x < width; ++x, src += s, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        }
        return least;
    }
    const int a = l.AlphaSample;
    for (int x = 0; x < width; ++x, src += s, dst += 3) {
        const int value = src[a];
        // Associated alpha: each colour is divided by this pixel's own alpha before it is stored.
        if (l.Associated) {
            dst[0] = Unpremultiply(src[2], value);
            dst[1] = Unpremultiply(src[1], value);
            dst[2] = Unpremultiply(src[0], value);
        } else {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        alpha[x] = uint8_t(value);
        least = std::min(least, value);
    }
    return least;
}

int ConvertRgb16(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout& l) {
    const size_t step = size_t(l.Samples) * 2;
    // pfRGB48 is chosen only for exactly three samples, so the 6 bytes copied are the pixel's
    // three little-endian words, unchanged.
    if (l.Format == pfRGB48) {
        for (int x = 0; x < width; ++x, src += step, dst += 6)
            std::memcpy(dst, src, 6);
        return 255;
    }
    // The high byte of each little-endian word, as the pfRGB48 to pf24RGB conversion does.
    for (int x = 0; x < width; ++x, src += step, dst += 3) {
        // Blue's word is at bytes 4 and 5, so byte 5 is its high byte; a word 0x1234 stored as 34
        // 12 gives 0x12.
        dst[0] = src[5];
        dst[1] = src[3];
        dst[2] = src[1];
    }
    return 255;
}

int ConvertRgb555(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout&) {
    for (int x = 0; x < width; ++x, src += 2, dst += 3) {
        const int v = src[0] | src[1] << 8;
        // Five bits per channel, lowest field first, each times 8: the largest field, 31, becomes
        // 248.
        dst[0] = uint8_t((v & 0x1F) * 8);
        dst[1] = uint8_t(((v >> 5) & 0x1F) * 8);
        dst[2] = uint8_t(((v >> 10) & 0x1F) * 8);
    }
    return 255;
}

int ConvertPalette(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int width,
                   const TiffLayout& l) {
    const size_t s = size_t(l.Samples);
    if (l.Format == pf8p) {
        for (int x = 0; x < width; ++x)
            dst[x] = src[size_t(x) * s];
    } else {
        // The palette holds 2^Bits colours and normalised indices have Bits bits, so every index
        // falls inside it.
        const TRGB* palette = l.Palette.data();
        for (int x = 0; x < width; ++x, dst += 3) {
            const TRGB c = palette[src[size_t(x) * s]];
            dst[0] = c.b;
            dst[1] = c.g;
            dst[2] = c.r;
        }
    }
    int least = 255;
    // Only two-sample palette layouts set AlphaSample (to 1).
    if (l.AlphaSample >= 0 && alpha) {
        for (int x = 0; x < width; ++x) {
            alpha[x] = src[size_t(x) * s + size_t(l.AlphaSample)];
            least = std::min<int>(least, alpha[x]);
        }
    }
    return least;
}

int ConvertGrey(const uint8_t* src, uint8_t* dst, uint8_t* alpha, int width, const TiffLayout& l) {
    const int s = l.Samples;
    const uint8_t flip = l.Invert ? 0xFF : 0x00;
    const int scale = l.GreyScale;
    int least = 255;
    if (l.Format == pf8g) {
        for (int x = 0; x < width; ++x)
            dst[x] = uint8_t((src[size_t(x) * s] * scale) ^ flip);
    } else {
        for (int x = 0; x < width; ++x, dst += 3) {
            const uint8_t v = uint8_t((src[size_t(x) * s] * scale) ^ flip);
            dst[0] = dst[1] = dst[2] = v;
        }
    }
    if (l.AlphaSample >= 0 && alpha) {
        for (int x = 0; x < width; ++x) {
            alpha[x] = src[size_t(x) * s + size_t(l.AlphaSample)];
            least = std::min<int>(least, alpha[x]);
        }
    }
    return least;
}

int ConvertGrey16(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout& l) {
    if (l.Format == pfGray16) {
        for (int x = 0; x < width; ++x, src += 2, dst += 2) {
            const uint16_t v = uint16_t(src[0] | src[1] << 8);
            // pfGray16 keeps all 16 bits; Invert complements the whole word.
            const uint16_t out = l.Invert ? uint16_t(~v) : v;
            dst[0] = uint8_t(out);
            dst[1] = uint8_t(out >> 8);
        }
        return 255;
    }
    for (int x = 0; x < width; ++x, src += 2, dst += 3) {
        // Shift 8 keeps the high byte; shift 4 maps 12-bit data (0..4095) to 0..255, and values
        // above 4095 are clamped to 255.
        const int v = (src[0] | src[1] << 8) >> l.Shift16;
        const uint8_t g = uint8_t(l.Invert ? 255 - std::min(v, 255) : std::min(v, 255));
        dst[0] = dst[1] = dst[2] = g;
    }
    return 255;
}

// CMYK samples (ink amounts) become the stored pfCMYK bytes, their complements; a pf24RGB
// bitmap receives them through the colour conversion, a block of pixels at a time.
template <int Bytes>
int ConvertCmyk(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout& l) {
    // Only the first four samples of each pixel are read; further samples are stepped over.
    const size_t step = size_t(l.Samples) * Bytes;
    const int high = Bytes - 1;  // the high byte of a little-endian word
    if (l.Format == pfCMYK) {
        for (int x = 0; x < width; ++x, src += step, dst += 4) {
            for (int k = 0; k < 4; ++k)
                dst[k] = uint8_t(~src[k * Bytes + high]);
        }
        return 255;
    }
    // Pixels go through the colour conversion in blocks of 256 from a stack buffer: width 600
    // gives blocks of 256, 256 and 88.
    constexpr int kBlock = 256;
    uint8_t cmyk[kBlock * 4];
    for (int x = 0; x < width; x += kBlock) {
        const int n = std::min(kBlock, width - x);
        for (int i = 0; i < n; ++i, src += step) {
            for (int k = 0; k < 4; ++k)
                cmyk[i * 4 + k] = uint8_t(~src[k * Bytes + high]);
        }
        CMYKToRGBRow(cmyk, dst + size_t(x) * 3, n);
    }
    return 255;
}

int ConvertLab(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout&) {
    for (int x = 0; x < width; ++x, src += 3, dst += 3)
        PutBgr(dst, CIELabToRGB(src[0], int8_t(src[1]), int8_t(src[2])));
    return 255;
}

// Data units of h luma samples followed by Cb and Cr (TIFF 6.0, section 21).
int ConvertYCbCr(const uint8_t* src, uint8_t* dst, uint8_t*, int width, const TiffLayout& l) {
    const int h = l.SubsamplingH;
    // With h = 2 each unit is 4 bytes (Y0, Y1, Cb, Cr) and both pixels share its chroma. For width
    // 5 the units start at x = 0, 2 and 4, and the last writes one pixel.
    for (int x = 0; x < width; x += h, src += h + 2) {
        const uint8_t cb = src[h], cr = src[h + 1];
        for (int i = 0; i < h && x + i < width; ++i)
            PutBgr(dst + size_t(x + i) * 3, YCbCrToRGB(src[i], cb, cr));
    }
    return 255;
}

// The index of the first extra sample that is alpha (1 associated, 2 unassociated).
int FirstAlphaExtra(const std::vector<uint32_t>& extra) {
    for (size_t i = 0; i < extra.size(); ++i) {
        // Value 0 (unspecified data) is passed over; -1 means no extra sample is alpha.
        if (extra[i] == 1 || extra[i] == 2)
            return int(i);
    }
    return -1;
}

}  // namespace

uint64_t TiffLayout::NormalisedRowBytes(uint64_t width) const {
    // Bilevel rows stay packed; YCbCr rows are whole data units, width 5 with h 2 giving 3 units
    // of 4 bytes = 12; otherwise one byte per sample (two at 16 bits), even below 8 bits.
    if (Format == pf1g)
        return (width + 7) / 8;
    if (SubsamplingH > 1)
        return (width + uint64_t(SubsamplingH) - 1) / uint64_t(SubsamplingH) *
               uint64_t(SubsamplingH + 2);
    return width * uint64_t(Samples) * (Bits == 16 ? 2 : 1);
}

uint64_t TiffLayout::FileRowBytes(uint64_t width) const {
    if (SubsamplingH > 1)
        return NormalisedRowBytes(width);
    // Rows are packed across samples and rounded up to a whole byte: 5 pixels of three 4-bit
    // samples are 60 bits, so 8 bytes.
    return (width * uint64_t(Samples) * uint64_t(Bits) + 7) / 8;
}

bool TiffWantsAlphaMask(const TiffSampleInfo& info) {
    const uint32_t s = info.SamplesPerPixel;
    const auto& extra = info.ExtraSamples;
    // True for four samples with an unassociated alpha, any image of more than three samples that
    // lists extra samples, two 8-bit samples, or four-sample RGB even without ExtraSamples.
    return (s == 4 && std::find(extra.begin(), extra.end(), 2u) != extra.end()) ||
           (s > 3 && !extra.empty()) || (s == 2 && info.BitsPerSample == 8) ||
           (s == 4 && info.Photometric == kRgb);
}

std::optional<TiffLayout> ChooseTiffLayout(const TiffSampleInfo& info) {
    const uint32_t p = info.Photometric, s = info.SamplesPerPixel, b = info.BitsPerSample;
    TiffLayout l;
    l.Samples = int(s);
    l.Bits = int(b);
    const bool grey = p == kWhiteIsZero || p == kBlackIsZero;

    // One-bit palette images skip this case and reach the palette one below.
    if (s == 1 && b == 1 && p != kPalette) {
        // WhiteIsZero samples are complemented into the buffer's 1 = white. The CCITT
        // decoder delivers what an uncompressed WhiteIsZero row holds (1 = black), so the
        // same rule covers fax data: WhiteIsZero pages come out right side up, and
        // BlackIsZero ones inverted, as their photometric says.
        l.Format = pf1g;
        l.Invert = p == kWhiteIsZero;
        l.Convert = ConvertBilevel;
        return l;
    }
    // The format stays the default pf24RGB.
    if (p == kRgb && b == 8 && s >= 3) {
        if (s == 4) {
            // The fourth sample is taken as alpha whatever ExtraSamples says.
            l.AlphaSample = 3;
            // Premultiplied colours are made straight, as for more samples below.
            l.Associated = !info.ExtraSamples.empty() && info.ExtraSamples[0] == 1;
        } else if (s > 4) {
            const int extra = FirstAlphaExtra(info.ExtraSamples);
            // The alpha's index is checked to lie among the pixel's samples.
            if (extra >= 0 && 3 + extra < int(s)) {
                l.AlphaSample = 3 + extra;
                l.Associated = info.ExtraSamples[size_t(extra)] == 1;
            }
        }
        l.Convert = ConvertRgb8;
        return l;
    }
    if (p == kRgb && b == 16 && (s == 3 || s == 4)) {
        // Four 16-bit samples always become pf24RGB, the fourth being skipped.
        l.Format = info.Native && s == 3 ? pfRGB48 : pf24RGB;
        l.Convert = ConvertRgb16;
        return l;
    }
    // A single 16-bit RGB sample is read as a packed 5-5-5 pixel.
    if (p == kRgb && b == 16 && s == 1) {
        l.Convert = ConvertRgb555;
        return l;
    }
    if (p == kPalette && b <= 8 && (s == 1 || (s == 2 && b == 8))) {
        const size_t entries = size_t(1) << b;
        // A colour map shorter than 2^Bits colours makes the layout unusable.
        if (!info.ColorMap || info.ColorMap->size() < entries)
            return std::nullopt;
        l.Palette.assign(info.ColorMap->begin(), info.ColorMap->begin() + ptrdiff_t(entries));
        l.Format = info.Native && b == 8 && s == 1 ? pf8p : pf24RGB;
        l.AlphaSample = s == 2 ? 1 : -1;
        l.Convert = ConvertPalette;
        return l;
    }
    if (grey && s == 1 && (b == 2 || b == 4 || b == 7 || b == 8)) {
        l.GreyScale = b == 2 ? 85 : b == 4 ? 17 : b == 7 ? 2 : 1;
        l.Invert = p == kWhiteIsZero;
        l.Format = info.Native && b == 8 ? pf8g : pf24RGB;
        l.Convert = ConvertGrey;
        return l;
    }
    if (grey && s == 2 && b == 8) {
        l.Invert = p == kWhiteIsZero;
        l.AlphaSample = 1;
        l.Convert = ConvertGrey;
        return l;
    }
    if (grey && s == 1 && b == 16) {
        l.Invert = p == kWhiteIsZero;
        // The 12-bit data that software writes needs a shift of 4 rather than 8.
        l.Shift16 = info.LookAtMolli ? 4 : 8;
        l.Format = info.Native ? pfGray16 : pf24RGB;
        l.Convert = ConvertGrey16;
        return l;
    }
    // 8-bit CMYK may carry extra samples; 16-bit CMYK must have exactly four.
    if (p == kSeparated && ((b == 8 && s >= 4) || (b == 16 && s == 4))) {
        l.Format = info.Native ? pfCMYK : pf24RGB;
        l.Convert = b == 8 ? ConvertCmyk<1> : ConvertCmyk<2>;
        return l;
    }
    if (p == kCieLab && s == 3 && b == 8) {
        l.Convert = ConvertLab;
        return l;
    }
    // Only 1 x 1 and 2 x 1 subsampling are converted.
    if (p == kYCbCr && s == 3 && b == 8 && info.SubsamplingV == 1 &&
        (info.SubsamplingH == 1 || info.SubsamplingH == 2)) {
        l.SubsamplingH = int(info.SubsamplingH);
        l.Convert = ConvertYCbCr;
        return l;
    }
    // Any combination not matched above has no converter.
    return std::nullopt;
}

}  // namespace morvane
