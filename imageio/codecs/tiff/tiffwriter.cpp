/*
 * Writes one image page as a TIFF, either as a new little-endian file or as a directory inserted
 * into an existing little-endian file's chain. PlanLayout picks the working buffer, the sample
 * layout, the compression and the photometric, and writes the adjusted request back into the
 * record. RowMaker turns each buffer row into output bytes, and a StripCoder compresses every
 * strip as a separate code stream. PageWriter adds the leading tags, writes the pixel data, then
 * adds the strip and closing tags and writes the directory after the data. WriteTiffStream turns
 * stream errors and memory exhaustion into an aborted progress and a result of 0.
 */
#include "codecs/tiff/tiffwriter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "byteorder.h"
#include "checkedsize.h"
#include "codecs/bmp/bmpcodec.h"
#include "codecs/jpeg/jpegcodec.h"
#include "codecs/tiff/tiffdirectory.h"
#include "codecs/tiff/tiffifdwriter.h"
#include "codecs/tiff/tifftags.h"
#include "colorconv.h"
#include "compress/ccitt.h"
#include "compress/lzw.h"
#include "compress/packbits.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "quantizer.h"
#include "streams.h"

namespace morvane {

using namespace tiff;

namespace {

// Strips hold about this many bytes of buffer rows.
constexpr int64_t kStripBufferBytes = 524288;

// How the bytes of an output row are made from the working buffer.
enum class RowKind : uint8_t {
    Bits1,         // pf1g rows as they are (inverted for CCITT)
    Copy,          // pf8g grey, pf8p palette at 8 bits, pfGray16 at 16 bits
    Index,         // one value per pixel (palette index or grey level) at 2..8 or 16 bits
    Rgb8,          // pf24RGB as red, green, blue (and alpha)
    Rgb48,         // pfRGB48 words
    CmykFromRgb,   // pf24RGB through the colour conversion
    CmykFromCmyk,  // pfCMYK bytes complemented
    Lab,           // pf24RGB as CIELab
};

// Everything the layout rules settle for one page.
struct Layout {
    TImageBuffer* Work = nullptr;             // where the rows come from
    std::unique_ptr<TImageBuffer> OwnedWork;  // Work when it is a copy
    RowKind Kind = RowKind::Rgb8;
    int Bits = 8;     // each sample
    int Samples = 3;  // written
    uint16_t Photometric = kPhotometricRgb;
    uint8_t Compression = tcUncompressed;  // the record's numbering
    bool Invert = false;
    bool Predictor = false;
    bool Alpha = false;
    uint32_t T4Options = 0;
    uint8_t JpegColorSpace = 2;
    bool GreyIndex = false;  // Index rows hold grey levels, not palette indexes
    // Filled by the TColorQuantizer, which is given this array's storage, and written out as the
    // ColorMap when the photometric is Palette.
    std::array<TBGRTriple, 256> Palette{};
    // Kept only for the Palette and grey paths, where MakeIndexRow asks it for colour indexes.
    // PlanLayout resets it on every other path.
    std::unique_ptr<TColorQuantizer> Quantizer;
};

// Maps the record's numbering to the Compression tag. Both Deflate kinds are written as 32946, and
// tcUncompressed, tcUnknown or any other value gives 1.
uint16_t CompressionTag(uint8_t kind) {
    switch (kind) {
        case tcCcitt1D:
            return kCompressionCcittRle;
        case tcG3Fax1D:
        case tcG3Fax2D:
            return kCompressionCcittFax3;
        case tcG4Fax:
            return kCompressionCcittFax4;
        case tcLzw:
            return kCompressionLzw;
        case tcOldJpeg:
            return kCompressionOldJpeg;
        case tcJpeg:
            return kCompressionJpeg;
        case tcPackBits:
            return kCompressionPackBits;
        case tcDeflate:
        case tcAdobeDeflate:
            return kCompressionDeflate;
        default:
            return kCompressionNone;
    }
}

// Relies on the four CCITT kinds having the consecutive values 1 to 4 in TiffCompressionKind.
bool IsCcitt(uint8_t kind) {
    return kind >= tcCcitt1D && kind <= tcG4Fax;
}

bool IsDeflate(uint8_t kind) {
    return kind == tcDeflate || kind == tcAdobeDeflate;
}

// The record's LZW coder, else the process-wide one; null when there is none.
TiffLzwCompressFunc LzwCoderOf(const TImageParams& params) {
    return params.TiffLzwCompress ? params.TiffLzwCompress : DefaultTiffLzwCompress;
}

bool IsJpeg(uint8_t kind) {
    return kind == tcOldJpeg || kind == tcJpeg;
}

// A pf24RGB copy of `source` (its alpha comes along); empty when memory is short.
std::unique_ptr<TImageBuffer> Rgb24Copy(const TImageBuffer& source) {
    // Conversion is skipped when Assign left the copy empty, so the caller's single IsEmpty test
    // covers the failure.
    auto copy = std::make_unique<TImageBuffer>();
    copy->Assign(source);
    if (!copy->IsEmpty())
        copy->PixelFormat(pf24RGB);
    return copy;
}

// Makes Work a pf24RGB buffer (a copy unless it is one already).
bool UseRgb24(Layout& layout) {
    // The copy is taken from the current Work before OwnedWork is replaced, so an earlier owned
    // copy can itself be the source.
    if (layout.Work->PixelFormat() == pf24RGB)
        return true;
    auto copy = Rgb24Copy(*layout.Work);
    if (copy->IsEmpty())
        return false;
    layout.OwnedWork = std::move(copy);
    layout.Work = layout.OwnedWork.get();
    return true;
}

// Formats whose rows the row makers read directly. Any other format is first converted to pf24RGB.
bool RowsComeAsTheyAre(TPixelFormatKind format) {
    switch (format) {
        case pf1g:
        case pf8p:
        case pf8g:
        case pfGray16:
        case pf24RGB:
        case pfCMYK:
        case pfRGB48:
            return true;
        default:
            return false;
    }
}

// The working buffer and the sample layout, and what of it the record keeps. False when
// memory for a working copy is short.
bool PlanLayout(TImageBuffer& bitmap, TImageParams& params, Layout& layout) {
    // Work starts as the caller's buffer and is swapped for an owned copy whenever a step needs
    // another format.
    layout.Work = &bitmap;
    if (!RowsComeAsTheyAre(bitmap.PixelFormat()) && !UseRgb24(layout))
        return false;

    // The requested depth and sample count. The rules below adjust them, and the results go back
    // into the record at the end of step 3.
    int bits = params.BitsPerSample;
    int samples = params.SamplesPerPixel;

    // 1. The 1-bit copy, or colour out of a 1-bit buffer.
    if (bits == 1 && samples == 1 && layout.Work->PixelFormat() != pf1g) {
        TwoColourImage two = MakeTwoColour(*layout.Work);
        // The two-colour result must be a non-empty pf1g buffer, or the save fails as if memory
        // were short.
        if (!two.Bits || two.Bits->IsEmpty() || two.Bits->PixelFormat() != pf1g)
            return false;
        layout.OwnedWork = std::move(two.Bits);
        layout.Work = layout.OwnedWork.get();
    } else if (!(bits == 1 && samples == 1) && layout.Work->PixelFormat() == pf1g) {
        if (!UseRgb24(layout))
            return false;
    }

    // 2. Palette or grey through the quantizer. A pf8p buffer whose palette may not fit
    // the smaller depth is quantized from its colours.
    if (samples == 1 && ((bits >= 2 && bits <= 8) || bits == 16)) {
        const TPixelFormatKind format = layout.Work->PixelFormat();
        // Without this conversion, a 256-colour pf8p palette could not be fitted into 2^bits
        // entries. pfCMYK and pfRGB48 are also brought to pf24RGB before quantizing.
        if ((format == pf8p && bits < 8) || format == pfCMYK || format == pfRGB48) {
            if (!UseRgb24(layout))
                return false;
        }
        // These layouts allow only LZW, PackBits or either Deflate. Any other request, including
        // CCITT or JPEG, is rewritten in the record as uncompressed.
        if (params.TiffCompression != tcLzw && params.TiffCompression != tcPackBits &&
            !IsDeflate(params.TiffCompression)) {
            params.TiffCompression = tcUncompressed;
        }
        // levels is 2^bits capped at 256. For example, 4 bits gives 16 levels, and 16 bits gives
        // min(1 << 8, 256) = 256.
        const int levels = std::min(1 << std::min(bits, 8), 256);
        layout.Quantizer =
            std::make_unique<TColorQuantizer>(*layout.Work, layout.Palette.data(), 0, levels);
        // A grey source becomes black-is-zero at the requested depth. A colour source becomes a
        // palette, and a 16-bit palette request is lowered to 8 bits.
        if (layout.Quantizer->SourceIsGray()) {
            params.TiffPhotometric = tpBlackIsZero;
        } else {
            params.TiffPhotometric = tpPalette;
            if (bits == 16)
                bits = 8;
        }
    }

    // 3. Samples and photometric that belong together.
    const TPixelFormatKind format = layout.Work->PixelFormat();
    uint8_t photometric = params.TiffPhotometric;
    // A palette needs one sample, so a palette request with more samples is written as RGB.
    if (photometric == tpPalette && samples > 1)
        photometric = tpRgb;
    // pfRGB48 is always three 16-bit RGB samples. The same rule is repeated below because the next
    // check would otherwise lower it to 8 bits: 16 bits with 3 samples meets "bits > 8 && samples
    // != 1".
    if (format == pfRGB48) {
        samples = 3;
        bits = 16;
        photometric = tpRgb;
    }
    // Only pfRGB48 keeps more than 8 bits with several samples. Every other such request falls to
    // three 8-bit RGB samples.
    if (bits > 8 && samples != 1) {
        samples = 3;
        bits = 8;
        photometric = tpRgb;
    }
    // Three 8-bit samples under a grey photometric are taken as RGB.
    if ((photometric == tpWhiteIsZero || photometric == tpBlackIsZero) && bits == 8 &&
        samples == 3) {
        photometric = tpRgb;
    }
    // A 1-bit single-sample RGB request is grey.
    if (photometric == tpRgb && samples == 1 && bits == 1)
        photometric = tpBlackIsZero;
    // YCbCr survives only with new-style JPEG. Old-style JPEG also gets YCbCr, but later, from
    // TiffJpegColorSpace in step 5.
    if (photometric == tpYCbCr && params.TiffCompression != tcJpeg)
        photometric = tpRgb;
    // An RGB request never writes more than three samples here. An alpha sample is added
    // separately, through layout.Alpha.
    if (photometric == tpRgb && samples > 3)
        samples = 3;
    // Undoes the 8-bit fallback above for pfRGB48.
    if (format == pfRGB48) {
        samples = 3;
        bits = 16;
        photometric = tpRgb;
    }
    // A pfCMYK buffer is always written as four 8-bit separated samples, whatever was asked.
    if (format == pfCMYK) {
        samples = 4;
        bits = 8;
        photometric = tpSeparated;
    }
    // The caller's record is changed, so it reports the layout actually chosen.
    params.TiffPhotometric = photometric;
    params.BitsPerSample = bits;
    params.SamplesPerPixel = samples;

    // 4. The photometric written (white-is-zero requests get black-is-zero samples).
    uint16_t working;
    switch (photometric) {
        case tpWhiteIsZero:
        case tpBlackIsZero:
            working = kPhotometricBlackIsZero;
            break;
        case tpPalette:
            working = kPhotometricPalette;
            break;
        case tpSeparated:
            working = kPhotometricSeparated;
            break;
        case tpCieLab:
            working = kPhotometricCieLab;
            break;
        default:  // RGB, transparency mask, YCbCr
            working = kPhotometricRgb;
            break;
    }
    // Kept so that step 6 can restore the colour model when CCITT is dropped.
    const uint16_t beforeCompression = working;

    // 5. What the compression asks of the layout.
    uint8_t compression = params.TiffCompression;
    // tcUnknown, and any larger value, goes out uncompressed.
    if (compression > tcAdobeDeflate)
        compression = tcUncompressed;
    // CCITT writes white-is-zero, so the 1-bit rows are inverted. Only G3 2D sets the
    // two-dimensional T4Options bit.
    if (IsCcitt(compression)) {
        working = kPhotometricWhiteIsZero;
        layout.Invert = true;
        if (compression == tcG3Fax2D)
            layout.T4Options = kT4Option2D;
    } else if (compression == tcLzw) {
        // A tentative predictor. Only the Rgb8 path without alpha keeps it at the end of
        // PlanLayout.
        layout.Predictor = true;
        // Without an LZW coder the image goes out uncompressed.
        if (!LzwCoderOf(params)) {
            compression = tcUncompressed;
            layout.Predictor = false;
        }
    } else if (IsJpeg(compression)) {
        // TiffJpegColorSpace 0 to 4 selects the photometric from this table, and any larger value
        // gives YCbCr. The encoder's colour space maps 4 to 0, keeps 0 to 3 as they are, and sends
        // any other value to 2. For example, a space of 4 gives an RGB photometric and a JPEG
        // colour space of 0, the same as a space of 0.
        static constexpr uint16_t kJpegPhotometric[] = {kPhotometricRgb, kPhotometricBlackIsZero,
                                                        kPhotometricYCbCr, kPhotometricSeparated,
                                                        kPhotometricRgb};
        const uint8_t space = params.TiffJpegColorSpace;
        working = space < std::size(kJpegPhotometric) ? kJpegPhotometric[space] : kPhotometricYCbCr;
        layout.JpegColorSpace = space == 4 ? 0 : space < 4 ? space : 2;
    }

    // 6. CCITT codes only 1-bit images; anything else goes out uncompressed, in the
    // colour model it had.
    if (IsCcitt(compression) && layout.Work->PixelFormat() != pf1g) {
        compression = tcUncompressed;
        layout.Invert = false;
        layout.T4Options = 0;
        working = beforeCompression;
        if (working != kPhotometricSeparated && working != kPhotometricCieLab)
            working = kPhotometricRgb;
    }
    layout.Compression = compression;
    layout.Photometric = working;

    // JPEG encodes the Work buffer itself, so no row kind is chosen. Bits and Samples serve only
    // the BitsPerSample tag, for example 1 sample for black-is-zero and 4 for separated.
    if (IsJpeg(compression)) {
        layout.Bits = 8;
        layout.Samples = working == kPhotometricBlackIsZero ? 1
                         : working == kPhotometricSeparated ? 4
                                                            : 3;
        return true;
    }

    // The rows: which layout the buffer and photometric make.
    const TPixelFormatKind workFormat = layout.Work->PixelFormat();
    // This catches every pf1g buffer, whatever the compression. The photometric stays
    // white-is-zero only when CCITT set it.
    if (workFormat == pf1g) {
        // 1-bit output is grey whatever was asked; CCITT's is white-is-zero.
        layout.Kind = RowKind::Bits1;
        layout.Predictor = false;
        layout.Bits = 1;
        layout.Samples = 1;
        if (working != kPhotometricWhiteIsZero)
            layout.Photometric = kPhotometricBlackIsZero;
        return true;
    }
    // The quantizer paths. Copy is used when the buffer already holds exactly the output samples:
    // pf8g as 8-bit grey, pfGray16 as 16-bit grey, or pf8p as an 8-bit palette. Anything else
    // packs values through MakeIndexRow.
    if ((working == kPhotometricBlackIsZero || working == kPhotometricPalette) && samples == 1 &&
        layout.Quantizer && ((bits >= 2 && bits <= 8) || bits == 16)) {
        layout.Bits = bits;
        layout.Samples = 1;
        layout.GreyIndex = working == kPhotometricBlackIsZero;
        layout.Predictor = false;
        const bool copy = (workFormat == pf8g && layout.GreyIndex && bits == 8) ||
                          (workFormat == pfGray16 && layout.GreyIndex && bits == 16) ||
                          (workFormat == pf8p && !layout.GreyIndex && bits == 8);
        if (copy) {
            layout.Kind = RowKind::Copy;
            return true;
        }
        layout.Kind = RowKind::Index;
        // MakeIndexRow reads pf8p, pf8g and pfGray16 through PixelAsRGB. Other formats are
        // converted to pf24RGB.
        return workFormat == pf8p || workFormat == pf8g || workFormat == pfGray16 ||
               UseRgb24(layout);
    }
    layout.Quantizer.reset();
    // 7. The predictor only for three 8-bit colour samples (settled below).
    const bool predictor = layout.Predictor;
    layout.Predictor = false;
    layout.Bits = 8;
    if (working == kPhotometricSeparated) {
        layout.Samples = 4;
        // pfCMYK bytes are complemented as they are. Any other buffer is converted from pf24RGB
        // row by row.
        if (workFormat == pfCMYK) {
            layout.Kind = RowKind::CmykFromCmyk;
            return true;
        }
        layout.Kind = RowKind::CmykFromRgb;
        return UseRgb24(layout);
    }
    layout.Samples = 3;
    if (working == kPhotometricCieLab) {
        layout.Kind = RowKind::Lab;
        return UseRgb24(layout);
    }
    // Every remaining request is written as RGB, including transparency masks and YCbCr without
    // JPEG.
    layout.Photometric = kPhotometricRgb;
    if (workFormat == pfRGB48) {
        layout.Kind = RowKind::Rgb48;
        layout.Bits = 16;
        return true;
    }
    layout.Kind = RowKind::Rgb8;
    // An alpha sample wherever the coder is lossless.
    layout.Alpha =
        bitmap.HasTransparency() && (compression == tcUncompressed || compression == tcLzw ||
                                     compression == tcPackBits || IsDeflate(compression));
    if (layout.Alpha)
        layout.Samples = 4;
    // With alpha present, the horizontal predictor is dropped.
    layout.Predictor = predictor && !layout.Alpha;
    return UseRgb24(layout);
}

// --- rows ---

class RowMaker {
  public:
    // The alpha rows come from the caller's bitmap, which has the same size as Work, and only when
    // the layout writes alpha.
    RowMaker(const Layout& layout, const TImageBuffer& bitmap)
        : m_layout(layout),
          m_work(*layout.Work),
          m_alpha(layout.Alpha ? bitmap.AlphaIfAny() : nullptr),
          m_width(layout.Work->Width()) {
        // The row length is rounded up to whole bytes. For example, 10 pixels of one 4-bit sample
        // make 40 bits, which is 5 bytes.
        m_bytes = size_t((int64_t(m_width) * layout.Bits * layout.Samples + 7) / 8);
        m_row.resize(m_bytes);
        // Scratch space: 3 bytes per pixel of converted colour for Index rows from non-RGB
        // buffers, or 4 bytes per pixel for the CMYK conversion's output.
        if (layout.Kind == RowKind::Index && m_work.PixelFormat() != pf24RGB)
            m_bgr.resize(size_t(m_width) * 3);
        if (layout.Kind == RowKind::CmykFromRgb)
            m_bgr.resize(size_t(m_width) * 4);
    }

    size_t Bytes() const { return m_bytes; }

    // Returns a view of the internal row buffer. The view holds only until the next call.
    std::span<const uint8_t> Make(int y) {
        const uint8_t* src = m_work.RowPointer(y);
        uint8_t* out = m_row.data();
        switch (m_layout.Kind) {
            case RowKind::Bits1:
                std::memcpy(out, src, m_bytes);
                if (m_layout.Invert) {
                    for (size_t i = 0; i < m_bytes; ++i)
                        out[i] = uint8_t(~out[i]);
                }
                // Clears the padding bits past the last pixel, after inversion, so they are always
                // 0. For example, a width of 10 leaves 2 bits in the last byte, and the mask 0xFF
                // << 6 = 0xC0 keeps only those 2.
                if (m_width % 8)
                    out[m_bytes - 1] &= uint8_t(0xFF << (8 - m_width % 8));
                break;
            case RowKind::Copy:
                std::memcpy(out, src, m_bytes);
                break;
            case RowKind::Index:
                MakeIndexRow(y, src, out);
                break;
            case RowKind::Rgb8:
                MakeRgbRow(y, src, out);
                break;
            case RowKind::Rgb48:
                std::memcpy(out, src, m_bytes);  // R, G, B little-endian words already
                break;
            case RowKind::CmykFromRgb:
                RGBToCMYKRow(src, m_bgr.data(), m_width);
                for (size_t i = 0; i < m_bytes; ++i)
                    out[i] = uint8_t(~m_bgr[i]);
                break;
            case RowKind::CmykFromCmyk:
                for (size_t i = 0; i < m_bytes; ++i)
                    out[i] = uint8_t(~src[i]);
                break;
            case RowKind::Lab:
                for (int x = 0; x < m_width; ++x) {
                    const uint8_t* p = src + size_t(x) * 3;
                    const TLabBytes lab = RGBToCIELab({p[0], p[1], p[2]});
                    // The buffer's L is L* x 2.5; TIFF's 8-bit L is L* x 255 / 100.
                    out[size_t(x) * 3] = uint8_t(std::min((lab.L * 255 + 125) / 250, 255));
                    out[size_t(x) * 3 + 1] = uint8_t(lab.a);
                    out[size_t(x) * 3 + 2] = uint8_t(lab.b);
                }
                break;
        }
        return {out, m_bytes};
    }

  private:
    // Buffers other than pf24RGB are first expanded to 3 colour bytes per pixel, with red at
    // offset 2 and blue at 0, the order that MakeRgbRow also assumes.
    void MakeIndexRow(int y, const uint8_t* src, uint8_t* out) {
        const uint8_t* bgr = src;
        if (m_work.PixelFormat() != pf24RGB) {
            for (int x = 0; x < m_width; ++x) {
                const TBGRTriple c = m_work.PixelAsRGB(x, y);
                std::memcpy(&m_bgr[size_t(x) * 3], &c, 3);
            }
            bgr = m_bgr.data();
        }
        const int bits = m_layout.Bits;
        const int levels = 1 << std::min(bits, 8);
        auto value = [&](int x) -> int {
            const uint8_t* p = bgr + size_t(x) * 3;
            if (m_layout.GreyIndex)
                return bits == 16 ? p[2] * 257 : p[2] * levels / 256;
            // The quantizer is asked with the colour packed as 0xRRGGBB. An index outside 0 to
            // levels - 1 is written as 0.
            const int index = m_layout.Quantizer->ColorIndex(p[2] << 16 | p[1] << 8 | p[0]);
            return index >= 0 && index < levels ? index : 0;
        };
        if (bits == 16) {
            for (int x = 0; x < m_width; ++x)
                PutLe16(out + size_t(x) * 2, uint32_t(value(x)));
            return;
        }
        if (bits == 8) {
            for (int x = 0; x < m_width; ++x)
                out[x] = uint8_t(value(x));
            return;
        }
        // Packs values MSB first. acc carries the bits not yet written, and the uint8_t cast drops
        // the older ones. For example, at 3 bits the third pixel brings filled to 9, one byte (acc
        // >> 1) is written, and 1 bit stays for the next.
        std::memset(out, 0, m_bytes);
        uint32_t acc = 0;
        int filled = 0;
        size_t pos = 0;
        for (int x = 0; x < m_width; ++x) {
            acc = acc << bits | uint32_t(value(x));
            filled += bits;
            if (filled >= 8) {
                filled -= 8;
                out[pos++] = uint8_t(acc >> filled);
            }
        }
        // The last, partial byte is left-justified and zero-padded.
        if (filled > 0)
            out[pos] = uint8_t(acc << (8 - filled));
    }

    void MakeRgbRow(int y, const uint8_t* src, uint8_t* out) {
        const size_t samples = size_t(m_layout.Samples);
        // Without an alpha row, the fourth sample is 255, which is opaque.
        const uint8_t* a = m_alpha ? m_alpha->RowPointer(y) : nullptr;
        for (int x = 0; x < m_width; ++x) {
            const uint8_t* p = src + size_t(x) * 3;
            uint8_t* d = out + size_t(x) * samples;
            d[0] = p[2];
            d[1] = p[1];
            d[2] = p[0];
            if (samples == 4)
                d[3] = a ? a[x] : 255;
        }
        if (m_layout.Predictor) {
            // Horizontal differencing (TIFF 6.0 section 14), from the right end so that
            // each sample still sees its left neighbour's original value.
            for (size_t i = size_t(m_width) * samples; i-- > samples;)
                out[i] -= out[i - samples];
        }
    }

    const Layout& m_layout;
    const TImageBuffer& m_work;
    const TImageBuffer* m_alpha;
    int m_width;
    size_t m_bytes = 0;
    std::vector<uint8_t> m_row;
    std::vector<uint8_t> m_bgr;
};

// --- strip coders: each strip is a code stream of its own ---

class StripCoder {
  public:
    // A coder gets the strip's rows in order through Row, then one Finish. Any false return ends
    // the page.
    virtual ~StripCoder() = default;
    virtual bool Row(std::span<const uint8_t> row) = 0;
    // Ends the strip's code stream.
    virtual bool Finish() = 0;
};

class RawCoder : public StripCoder {
  public:
    explicit RawCoder(TiffOutput& out) : m_out(out) {}
    // Uncompressed rows go out as they are.
    bool Row(std::span<const uint8_t> row) override { return m_out.Put(row.data(), row.size()); }
    bool Finish() override { return true; }

  private:
    TiffOutput& m_out;
};

class PackBitsCoder : public StripCoder {
  public:
    explicit PackBitsCoder(TiffOutput& out) : m_out(out) {}
    // Each row is a PackBits run of its own, so no run crosses a row boundary.
    bool Row(std::span<const uint8_t> row) override {
        m_buffer.clear();
        PackBitsEncodeRow(row, m_buffer);
        return m_out.Put(m_buffer.data(), m_buffer.size());
    }
    bool Finish() override { return true; }

  private:
    TiffOutput& m_out;
    std::vector<uint8_t> m_buffer;
};

class CcittCoder : public StripCoder {
  public:
    CcittCoder(TiffOutput& out, int width, CcittOptions options)
        : m_out(out), m_encoder(width, options) {}
    // The encoder keeps its reference-line state across the rows of a strip. WriteRowStrips makes
    // a new coder for each CCITT strip.
    bool Row(std::span<const uint8_t> row) override {
        m_buffer.clear();
        m_encoder.EncodeRow(row, m_buffer);
        return m_out.Put(m_buffer.data(), m_buffer.size());
    }
    bool Finish() override {
        m_buffer.clear();
        // Writes whatever code the encoder emits to end the strip.
        m_encoder.Finish(m_buffer);
        return m_out.Put(m_buffer.data(), m_buffer.size());
    }

  private:
    TiffOutput& m_out;
    CcittEncoder m_encoder;
    std::vector<uint8_t> m_buffer;
};

// All rows of a strip form one LZW code stream.
class LzwCoder : public StripCoder {
  public:
    // The compress function receives the encoder state by reference on every call. A call with
    // null data and a zero count is the end of the stream.
    LzwCoder(TiffOutput& out, TiffLzwCompressFunc compress) : m_out(out), m_compress(compress) {}
    bool Row(std::span<const uint8_t> row) override {
        return Call(row.data(), row.size());
    }
    // Leaves the coder ready for the next strip.
    bool Finish() override { return Call(nullptr, 0); }

  private:
    // A failure of either the coder or the output discards the state, so a later call starts anew.
    bool Call(const uint8_t* data, size_t count) {
        if (m_compress(data, count, m_out, m_state) && !m_out.Failed())
            return true;
        m_state.reset();
        return false;
    }

    TiffOutput& m_out;
    TiffLzwCompressFunc m_compress;
    std::unique_ptr<LzwEncoder> m_state;
};

// Deflate strips are compressed in one call of libdeflate (as libtiff does), well over
// twice as fast as zlib's stream at the same size. That needs the strip's rows in memory;
// a strip past kWholeDeflateStrip goes through zlib's stream instead.
constexpr uint64_t kWholeDeflateStrip = uint64_t(256) << 20;

class DeflateCoder : public StripCoder {
  public:
    // `stripBytes`: the bytes of rows one strip holds.
    DeflateCoder(TiffOutput& out, int effort, uint64_t stripBytes) : m_out(out) {
        // Effort 0 fastest, 1 the usual default, 2 best; anything else counts as 1.
        const int level = effort == 0 ? 1 : effort == 2 ? 9 : 6;
        // libdeflate is used only up to 256 MB per strip. When the compressor cannot be made, rows
        // are streamed through zlib with a 64 KB output buffer.
        if (stripBytes <= kWholeDeflateStrip)
            m_compressor = libdeflate_alloc_compressor(level);
        if (m_compressor) {
            m_rows.reserve(size_t(stripBytes));
        } else {
            // A failed deflateInit leaves m_zlibReady false, and then every Stream call fails.
            m_zlibReady = deflateInit(&m_z, level) == Z_OK;
            m_buffer.resize(65536);
        }
    }
    ~DeflateCoder() override {
        if (m_compressor)
            libdeflate_free_compressor(m_compressor);
        if (m_zlibReady)
            deflateEnd(&m_z);
    }
    DeflateCoder(const DeflateCoder&) = delete;
    DeflateCoder& operator=(const DeflateCoder&) = delete;

    bool Row(std::span<const uint8_t> row) override {
        if (m_compressor) {
            m_rows.insert(m_rows.end(), row.begin(), row.end());
            return true;
        }
        m_z.next_in = const_cast<Bytef*>(row.data());
        m_z.avail_in = uInt(row.size());
        return Stream(Z_NO_FLUSH);
    }
    bool Finish() override {
        // WriteRowStrips gives Deflate pages a single strip, so the zlib stream is finished once.
        if (!m_compressor)
            return Stream(Z_FINISH);
        // The output space is as large as the strip: left uninitialised, libdeflate
        // writes what it uses.
        const size_t bound = libdeflate_zlib_compress_bound(m_compressor, m_rows.size());
        // Both paths produce zlib-wrapped streams: libdeflate_zlib_compress here, and
        // deflateInit's default format on the stream path.
        const auto packed = std::make_unique_for_overwrite<uint8_t[]>(bound);
        const size_t size = libdeflate_zlib_compress(m_compressor, m_rows.data(), m_rows.size(),
                                                     packed.get(), bound);
        m_rows.clear();
        // A size of 0 means libdeflate could not compress the strip, which fails the page. The
        // cleared m_rows keeps its capacity.
        return size > 0 && m_out.Put(packed.get(), size);
    }

  private:
    bool Stream(int flush) {
        if (!m_zlibReady)
            return false;
        for (;;) {
            m_z.next_out = m_buffer.data();
            m_z.avail_out = uInt(m_buffer.size());
            const int status = deflate(&m_z, flush);
            if (status == Z_STREAM_ERROR)
                return false;
            const size_t produced = m_buffer.size() - m_z.avail_out;
            if (produced && !m_out.Put(m_buffer.data(), produced))
                return false;
            // Without flushing, deflate has taken all its input once it leaves output room free.
            // With Z_FINISH, the loop runs until the stream ends.
            if (flush == Z_FINISH ? status == Z_STREAM_END : m_z.avail_out != 0)
                return true;
        }
    }

    TiffOutput& m_out;
    libdeflate_compressor* m_compressor = nullptr;
    std::vector<uint8_t> m_rows;
    z_stream m_z{};
    bool m_zlibReady = false;
    std::vector<uint8_t> m_buffer;
};

// `stripBytes`: the bytes of rows in one strip.
std::unique_ptr<StripCoder> MakeCoder(const Layout& layout, const TImageParams& params,
                                      TiffOutput& out, uint64_t stripBytes) {
    const uint8_t kind = layout.Compression;
    if (IsCcitt(kind)) {
        CcittOptions options;
        // Compression 2 uses modified Huffman, 4 uses Group 4, and both G3 kinds use Group 3. Only
        // G3 2D codes two-dimensionally.
        options.coding = kind == tcCcitt1D ? CcittCoding::ModifiedHuffman
                         : kind == tcG4Fax ? CcittCoding::Group4
                                           : CcittCoding::Group3;
        options.twoD = kind == tcG3Fax2D;
        // Bits go LSB first only when the record's FillOrder is 2. AddLeadingTags writes the
        // matching tag.
        options.lsbFirst = params.TiffFillOrder == kFillOrderLsbFirst;
        return std::make_unique<CcittCoder>(out, layout.Work->Width(), options);
    }
    if (kind == tcPackBits)
        return std::make_unique<PackBitsCoder>(out);
    if (kind == tcLzw)
        return std::make_unique<LzwCoder>(out, LzwCoderOf(params));
    if (IsDeflate(kind))
        return std::make_unique<DeflateCoder>(out, params.TiffZipCompression, stripBytes);
    return std::make_unique<RawCoder>(out);
}

// --- one page ---

struct Strips {
    std::vector<uint32_t> Offsets;
    std::vector<uint32_t> ByteCounts;
    uint32_t RowsPerStrip = 0;
};

class PageWriter {
  public:
    PageWriter(TiffOutput& out, TImageBuffer* bitmap, TImageParams& params)
        : m_out(out), m_bitmap(bitmap), m_params(params), m_ifd(out) {}

    // Writes the page's data and directory; returns the directory's offset.
    std::optional<uint32_t> Write(uint32_t nextIfd);

  private:
    bool AddLeadingTags();
    bool AddDescriptionTags();
    bool WriteRowStrips();
    bool WriteJpeg();
    bool WriteOldJpeg();
    bool AddStripTags();
    bool AddClosingTags();

    TiffOutput& m_out;
    TImageBuffer* m_bitmap;
    TImageParams& m_params;
    IfdBuilder m_ifd;
    Layout m_layout;
    Strips m_strips;
};

std::optional<uint32_t> PageWriter::Write(uint32_t nextIfd) {
    // Without a bitmap, the directory holds only the description tags and points to `nextIfd`.
    if (!m_bitmap) {
        if (!AddDescriptionTags())
            return std::nullopt;
        return m_ifd.Write(nextIfd);
    }
    // An empty or zero-sized bitmap, or a layout that could not get its working memory, aborts the
    // save.
    if (m_bitmap->IsEmpty() || m_bitmap->Width() <= 0 || m_bitmap->Height() <= 0 ||
        !PlanLayout(*m_bitmap, m_params, m_layout)) {
        m_out.Progress().Abort();
        return std::nullopt;
    }
    if (!AddLeadingTags())
        return std::nullopt;
    bool ok;
    if (m_layout.Compression == tcJpeg) {
        ok = WriteJpeg();
    } else if (m_layout.Compression == tcOldJpeg) {
        ok = WriteOldJpeg();
    } else {
        ok = WriteRowStrips();
    }
    // The strip tags can be added only after the data is written, because they hold its offsets
    // and lengths. The directory is then written after the data.
    if (!ok || m_out.Failed() || !AddStripTags() || !AddClosingTags())
        return std::nullopt;
    return m_ifd.Write(nextIfd);
}

// The plain description and resolution tags, or the EXIF set in their place.
bool PageWriter::AddDescriptionTags() {
    if (m_params.HasExif)
        return AddExifTagSet(m_ifd, m_out, m_params);
    // A resolution below 1 is written as 1. For example, DpiX = 0 becomes 1/1 inch.
    const auto dpi = [](int32_t value) { return uint32_t(std::max(value, 1)); };
    return m_ifd.AddAscii(kTagImageDescription, m_params.TiffImageDescription) &&
           m_ifd.AddRational(kTagXResolution, dpi(m_params.DpiX), 1) &&
           m_ifd.AddRational(kTagYResolution, dpi(m_params.DpiY), 1) &&
           m_ifd.AddShort(kTagResolutionUnit, kResolutionUnitInch);
}

// The tags that come before the data.
bool PageWriter::AddLeadingTags() {
    const Layout& l = m_layout;
    if (!AddDescriptionTags())
        return false;
    if (!m_ifd.AddLong(kTagImageWidth, uint32_t(m_bitmap->Width())) ||
        !m_ifd.AddLong(kTagImageLength, uint32_t(m_bitmap->Height()))) {
        return false;
    }
    // One value per sample written, so that the tag always tells the truth.
    const std::vector<uint16_t> bits(size_t(l.Samples), uint16_t(l.Bits));
    if (!m_ifd.AddShorts(kTagBitsPerSample, bits) ||
        !m_ifd.AddShort(kTagCompression, CompressionTag(l.Compression)) ||
        !m_ifd.AddShort(kTagPhotometric, l.Photometric) ||
        !m_ifd.AddAscii(kTagDocumentName, m_params.TiffDocumentName)) {
        return false;
    }
    // Only CCITT pages carry FillOrder, PlanarConfig 1 and CleanFaxData 0.
    if (IsCcitt(l.Compression)) {
        const uint32_t fill =
            m_params.TiffFillOrder == kFillOrderLsbFirst ? kFillOrderLsbFirst : kFillOrderMsbFirst;
        if (!m_ifd.AddShort(kTagFillOrder, fill) || !m_ifd.AddShort(kTagPlanarConfig, 1) ||
            !m_ifd.AddShort(kTagCleanFaxData, 0)) {
            return false;
        }
    }
    return true;
}

bool PageWriter::WriteRowStrips() {
    TImageBuffer& work = *m_layout.Work;
    const int height = work.Height();
    int64_t strips = 1;
    // The strip count is the buffer's image bytes divided by 512 KB, at least 1. When the size
    // check fails, each strip gets one row. Deflate pages are always one strip. For example, 1000
    // rows of 3000 bytes make 3,000,000 / 524288 = 5 strips of 200 rows.
    if (!IsDeflate(m_layout.Compression)) {
        const auto bytes = CheckedImageBytes(work.RowLen(), height);
        strips = bytes ? std::max<int64_t>(int64_t(*bytes / kStripBufferBytes), 1) : height;
    }
    // When the height does not divide evenly, the last strip is shorter. For example, 1001 rows
    // over 5 strips give 200 rows each, and a sixth strip of 1 row.
    const int rowsPerStrip = int(height / strips);
    m_strips.RowsPerStrip = uint32_t(rowsPerStrip);

    RowMaker rows(m_layout, *m_bitmap);
    // This is the strip size in output bytes, so the Deflate coder can reserve room for the whole
    // strip.
    const uint64_t stripBytes = uint64_t(rowsPerStrip) * rows.Bytes();
    auto coder = MakeCoder(m_layout, m_params, m_out, stripBytes);
    TProgressRec& progress = m_out.Progress();
    progress.Start(height);
    for (int first = 0; first < height; first += rowsPerStrip) {
        const auto offset = m_out.Offset32();
        if (!offset)
            return false;
        const int last = std::min(height, first + rowsPerStrip);
        for (int y = first; y < last; ++y) {
            // An abort from elsewhere, such as the progress callback, stops the loop before the
            // next row.
            if (progress.IsAborting() || !coder->Row(rows.Make(y)))
                return false;
            progress.Step();
        }
        if (!coder->Finish())
            return false;
        const auto end = m_out.Offset32();
        if (!end)
            return false;
        m_strips.Offsets.push_back(*offset);
        // A strip's byte count is the output's growth from the strip's start to its end.
        m_strips.ByteCounts.push_back(*end - *offset);
        if (IsCcitt(m_layout.Compression))
            coder = MakeCoder(m_layout, m_params, m_out, stripBytes);
    }
    return true;
}

// A fresh JPEG record: the TIFF quality and colour space, nothing of the file's own.
void PrepareJpegRecord(const TImageParams& params, uint8_t colorSpace, TImageParams& jpeg) {
    // Only quality, colour space and resolution carry over. Nothing else from the TIFF record
    // reaches the JPEG writer.
    jpeg.JpegQuality = params.TiffJpegQuality;
    jpeg.JpegColorSpace = colorSpace;
    jpeg.DpiX = params.DpiX;
    jpeg.DpiY = params.DpiY;
}

bool EncodeJpeg(TStream& stream, TImageBuffer& work, const TImageParams& params, uint8_t colorSpace,
                TProgressRec& progress) {
    TImageParams jpeg;
    PrepareJpegRecord(params, colorSpace, jpeg);
    try {
        WriteJpegStream(stream, work, jpeg, progress, true);
    } catch (const EJpegError&) {
        progress.Abort();
    }
    // A JPEG error aborts the progress. The result also reports an abort that came from the
    // progress itself.
    return !progress.IsAborting();
}

bool PageWriter::WriteJpeg() {
    // New-style JPEG writes the whole image as one JPEG stream, which is one strip of all the
    // rows.
    const auto offset = m_out.Offset32();
    if (!offset ||
        !EncodeJpeg(m_out, *m_layout.Work, m_params, m_layout.JpegColorSpace, m_out.Progress()))
        return false;
    const auto end = m_out.Offset32();
    if (!end)
        return false;
    m_strips.Offsets.push_back(*offset);
    m_strips.ByteCounts.push_back(*end - *offset);
    m_strips.RowsPerStrip = uint32_t(m_layout.Work->Height());
    return true;
}

// Where the scan data begins: the offset of the first start-of-scan marker, found by
// walking the marker segments (their payloads may hold 0xFF 0xDA themselves).
std::optional<size_t> FindStartOfScan(std::span<const uint8_t> jpeg) {
    // Each segment's big-endian length counts its own two bytes, so the next marker starts at pos
    // + 2 + length. For example, an APP0 at 2 with a length of 16 puts the next marker at 20.
    size_t pos = 2;  // past SOI
    while (pos + 4 <= jpeg.size()) {
        // A byte other than 0xFF where a marker should be, or running out of data before a
        // start-of-scan, returns no position.
        if (jpeg[pos] != 0xFF)
            return std::nullopt;
        const uint8_t code = jpeg[pos + 1];
        if (code == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (code == 0xDA)
            return pos;
        pos += 2 + Be16(&jpeg[pos + 2]);
    }
    return std::nullopt;
}

// Old-style JPEG: the whole interchange stream in the file, its scan as the strip.
bool PageWriter::WriteOldJpeg() {
    // The stream is encoded in memory first, because the strip offset must point at the scan
    // inside it.
    TMemoryStream memory;
    if (!EncodeJpeg(memory, *m_layout.Work, m_params, m_layout.JpegColorSpace, m_out.Progress()))
        return false;
    const std::span<const uint8_t> jpeg(memory.Data(), size_t(memory.Size()));
    const auto scan = FindStartOfScan(jpeg);
    const auto start = m_out.Offset32();
    // The second Offset32 call checks that the stream's end is still within 32-bit offsets.
    if (!scan || !start || !m_out.Put(jpeg.data(), jpeg.size()) || !m_out.Offset32()) {
        m_out.Progress().Abort();
        return false;
    }
    // The strip covers the bytes from the start-of-scan marker to the end of the stream. The
    // interchange tags cover the whole stream.
    m_strips.Offsets.push_back(*start + uint32_t(*scan));
    m_strips.ByteCounts.push_back(uint32_t(jpeg.size() - *scan));
    m_strips.RowsPerStrip = uint32_t(m_layout.Work->Height());
    // The subsampling of the JPEG writer's YCbCr (2 x 2); libtiff refuses the tag with
    // any other photometric.
    static constexpr uint16_t kSubsampling[2] = {2, 2};
    return m_ifd.AddLong(kTagJpegInterchangeFormat, *start) &&
           m_ifd.AddLong(kTagJpegInterchangeFormatLength, uint32_t(jpeg.size())) &&
           m_ifd.AddShort(kTagJpegProc, kJpegProcBaseline) &&
           (m_layout.Photometric != kPhotometricYCbCr ||
            m_ifd.AddShorts(kTagYCbCrSubSampling, kSubsampling));
}

bool PageWriter::AddStripTags() {
    return m_ifd.AddLongs(kTagStripOffsets, m_strips.Offsets) &&
           m_ifd.AddLong(kTagRowsPerStrip, m_strips.RowsPerStrip) &&
           m_ifd.AddLongs(kTagStripByteCounts, m_strips.ByteCounts);
}

// The tags that come after the data.
bool PageWriter::AddClosingTags() {
    const Layout& l = m_layout;
    const TImageParams& p = m_params;
    if (!m_ifd.AddShort(kTagSamplesPerPixel, uint32_t(l.Samples)))
        return false;
    // The alpha written by MakeRgbRow is the mask as it is, with colours not premultiplied, so it
    // is tagged as unassociated alpha.
    if (l.Alpha && !m_ifd.AddShort(kTagExtraSamples, kExtraSampleUnassociatedAlpha))
        return false;
    if (l.Predictor && !m_ifd.AddShort(kTagPredictor, kPredictorHorizontal))
        return false;
    if (!m_ifd.AddAscii(kTagPageName, p.TiffPageName))
        return false;
    // A position of 0 is left out, and a negative one is written as 0. For example, TiffXPos 3
    // becomes 30000/10000.
    if (p.TiffXPos != 0 &&
        !m_ifd.AddRational(kTagXPosition, uint32_t(std::max(p.TiffXPos, 0)) * 10000u, 10000))
        return false;
    if (p.TiffYPos != 0 &&
        !m_ifd.AddRational(kTagYPosition, uint32_t(std::max(p.TiffYPos, 0)) * 10000u, 10000))
        return false;
    // Both option tags go with Group 3 and Group 4 pages. The pure 1D kind, Compression 2, gets
    // neither.
    if (l.Compression == tcG3Fax1D || l.Compression == tcG3Fax2D || l.Compression == tcG4Fax) {
        if (!m_ifd.AddLong(kTagT4Options, l.T4Options) || !m_ifd.AddLong(kTagT6Options, 0))
            return false;
    }
    if (!m_ifd.AddLong(kTagNewSubfileType, 0))
        return false;
    // The tag is written when either value is set. A negative value is written as 0, so number 2
    // with count -1 gives {2, 0}.
    if (p.TiffPageNumber >= 0 || p.TiffPageCount >= 0) {
        const uint16_t pages[2] = {uint16_t(std::clamp(p.TiffPageNumber, 0, 0xFFFF)),
                                   uint16_t(std::clamp(p.TiffPageCount, 0, 0xFFFF))};
        if (!m_ifd.AddShorts(kTagPageNumber, pages))
            return false;
    }
    if (p.IptcList.Count() > 0) {
        std::vector<uint8_t> iim = p.IptcList.ToIim();
        // The records are padded with zeros to a multiple of 4 bytes. For example, 10 bytes become
        // 12, with a count of 3.
        iim.resize((iim.size() + 3) / 4 * 4, 0);  // counted in LONGs
        if (!m_ifd.Add(kTagIptc, kLong, uint32_t(iim.size() / 4), iim))
            return false;
    }
    if (!p.XmpText.empty()) {
        const std::span<const uint8_t> xmp(reinterpret_cast<const uint8_t*>(p.XmpText.data()),
                                           p.XmpText.size());
        if (!m_ifd.Add(kTagXmp, kByte, uint32_t(xmp.size()), xmp))
            return false;
    }
    if (!p.ImageAnnotations.empty() &&
        !m_ifd.Add(kTagAnnotations, kByte, uint32_t(p.ImageAnnotations.size()), p.ImageAnnotations))
        return false;
    if (!p.IccProfile.empty() &&
        !m_ifd.Add(kTagIccProfile, kUndefined, uint32_t(p.IccProfile.size()), p.IccProfile))
        return false;
    if (l.Photometric == kPhotometricPalette) {
        // 2^bits entries: reds, greens, blues, each 8-bit value x 257.
        const size_t n = size_t(1) << l.Bits;
        std::vector<uint16_t> map(n * 3, 0);
        for (size_t i = 0; i < n && i < l.Palette.size(); ++i) {
            const TBGRTriple c = l.Palette[i];
            map[i] = uint16_t(c.rgbtRed * 257);
            map[n + i] = uint16_t(c.rgbtGreen * 257);
            map[2 * n + i] = uint16_t(c.rgbtBlue * 257);
        }
        if (!m_ifd.AddShorts(kTagColorMap, map))
            return false;
    }
    return true;
}

// --- the two modes ---

int WriteNewFile(TStream& stream, TImageBuffer* bitmap, TProgressRec& progress,
                 TImageParams& params) {
    const int64_t base = stream.Position();
    TiffOutput out(stream, progress, base);
    // Eight zero bytes hold the header's place until the directory's offset is known.
    if (!out.PutZeros(kHeaderSize))
        return 0;  // the header, filled in at the end
    // The only page, so its link to a next directory is 0, ending the chain.
    const auto ifd = PageWriter(out, bitmap, params).Write(0);
    if (!ifd)
        return 0;
    const int64_t end = out.Position();
    uint8_t header[kHeaderSize];
    // Byte order "II", magic 42, then the first directory's offset. Afterwards the stream is left
    // at the end of the written data.
    PutLe16(header, kLittleEndianMark);
    PutLe16(header + 2, kMagic);
    PutLe32(header + 4, *ifd);
    out.Seek(base);
    if (!out.Put(header, sizeof header) || !out.Flush())
        return 0;
    out.Seek(end);
    // A new file holds one page.
    return 1;
}

int InsertPage(TStream& stream, TImageBuffer* bitmap, TProgressRec& progress,
               TImageParams& params) {
    const int64_t base = stream.Position();
    TiffSource source(stream, base);
    uint8_t header[4];
    // Pages are added to little-endian files only (the byte order this writer uses).
    if (source.ReadAt(0, header, 4) != 4 || Le16(header) != kLittleEndianMark ||
        Le16(header + 2) != kMagic || !source.ReadHeader()) {
        progress.Abort();
        return 0;
    }
    // The new directory goes into the link naming page `index` and names that page in
    // turn, or, past the last page, into the last link of the chain (the header's when
    // there is no page).
    const int64_t index = std::max(params.TiffImageIndex, 0);
    int64_t linkPos = base + 4;  // the link of the last page visited
    std::optional<int64_t> rememberedPos;
    uint32_t rememberedValue = 0;
    // linkPos follows the next-directory field of each page visited: the directory's offset + 2 +
    // 12 per entry. For example, a directory at 8 with 10 entries has its link at base + 130. The
    // page at `index` records the link that led to it, which is the header's own for page 0.
    const TiffPageWalk walk = source.WalkPages([&](int64_t i, const TiffPage& page) {
        if (i == index) {
            rememberedPos = linkPos;
            rememberedValue = page.Offset;
        }
        linkPos = base + page.Offset + 2 + int64_t(page.Count) * kIfdEntrySize;
    });
    // A chain that loops, or holds more directories than the file could side by side,
    // has no last link to append to.
    if (walk.Loops || walk.Cut) {
        progress.Abort();
        return 0;
    }
    // When `index` is past the last page, the new directory goes at the end. Its link stays 0, and
    // the last page's link is patched.
    if (!rememberedPos)
        rememberedPos = linkPos;

    // The new page's data and directory are appended at the stream's end, padded to an even
    // offset, since TIFF directories start on word boundaries.
    stream.Seek(stream.Size());
    TiffOutput out(stream, progress, base);
    if (!out.PadToEven())
        return 0;
    // The new directory points to the page it displaces, so the rest of the chain stays behind it.
    const auto ifd = PageWriter(out, bitmap, params).Write(rememberedValue);
    if (!ifd || !out.Flush())
        return 0;
    const int64_t end = out.Position();
    uint8_t link[4];
    PutLe32(link, *ifd);
    // The old link is rewritten only after the new directory is flushed. A failure before then
    // leaves the existing chain as it was.
    out.Seek(*rememberedPos);
    if (!out.Put(link, 4) || !out.Flush())
        return 0;
    out.Seek(end);
    // Returns the new page count, the pages walked plus the inserted one.
    return int(walk.Pages + 1);
}

}  // namespace

// Returns the file's page count, or 0 when the save failed or was aborted.
int WriteTiffStream(TStream& stream, bool append, TImageBuffer* bitmap, TProgressRec& progress,
                    TImageParams& params) {
    // A stream that fails (a full disk) or memory that runs out ends the save like a
    // short write.
    try {
        return append ? InsertPage(stream, bitmap, progress, params)
                      : WriteNewFile(stream, bitmap, progress, params);
    } catch (const EStreamError&) {
        progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
    return 0;
}

void WriteTiffCodec(TWriteContext& context) {
    // The registry's save always writes a new file.
    WriteTiffStream(context.Stream, false, &context.Bitmap, context.Progress, context.Params);
}

// True when the request's sample count, buffer format, photometric and compression allow the alpha
// sample that PlanLayout adds. It does not check whether the bitmap has any transparency.
bool TiffKeepsAlpha(const TImageBuffer& bitmap, const TImageParams& params) {
    const TPixelFormatKind format = bitmap.PixelFormat();
    const uint8_t compression = params.TiffCompression;
    const uint8_t photometric = params.TiffPhotometric;
    return params.SamplesPerPixel != 1 && format != pfCMYK && format != pfRGB48 &&
           photometric != tpSeparated && photometric != tpCieLab &&
           (compression == tcUncompressed || compression == tcLzw || compression == tcPackBits ||
            IsDeflate(compression));
}

}  // namespace morvane
