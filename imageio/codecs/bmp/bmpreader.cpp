#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "bmpcodec.h"
#include "bmprle.h"
#include "byteorder.h"
#include "checkedsize.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr int kDefaultDpi = 300;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kMaxHeaderRead = 64;
// The most buffer bytes one byte of pixel data can give (RLE8 at its best gives 255
// pixels of 3 bytes per 2 data bytes).
constexpr uint64_t kMaxExpansion = 1024;

enum Compression : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

int DpiOf(int32_t pixelsPerMetre) {
    const int dpi = int(std::nearbyint(double(pixelsPerMetre) / 100.0 * 2.54));
    return dpi == 0 ? kDefaultDpi : dpi;
}

// One channel of a bit-field pixel, widened or narrowed to 8 bits. A mask with gaps counts
// from its lowest to its highest set bit; a mask of 0 gives 0.
struct BitField {
    uint32_t Mask = 0;
    int Shift = 0;
    int Bits = 0;

    explicit BitField(uint32_t mask) : Mask(mask) {
        if (mask == 0)
            return;
        Shift = std::countr_zero(mask);
        Bits = 32 - std::countl_zero(mask) - Shift;
    }
    uint8_t Extract(uint32_t pixel) const {
        if (Bits == 0)
            return 0;
        const uint32_t v = (pixel & Mask) >> Shift;
        return uint8_t(Bits >= 8 ? v >> (Bits - 8) : v << (8 - Bits));
    }
    // Alpha spans the whole range instead: a field with every bit set is opaque (255),
    // where the shift would leave a 1-bit alpha of 1 at 128.
    uint8_t ExtractScaled(uint32_t pixel) const {
        if (Bits >= 8)
            return Extract(pixel);
        const uint32_t v = (pixel & Mask) >> Shift;
        const uint32_t max = (1u << Bits) - 1;
        return uint8_t((v * 255 + max / 2) / max);
    }
};

struct DibHeader {
    uint32_t Size = 0;
    int64_t Width = 0, Height = 0;
    bool TopDown = false;
    int Bits = 0;
    uint32_t Compression = kRgb;
    uint32_t ImageSize = 0;
    std::array<uint32_t, 4> Masks{};  // red, green, blue, alpha
    bool HasAlphaMask = false;
};

// Reads the info header and what follows it up to the pixels (masks, palette) and fills
// the parameter record. False when the header or palette is cut or malformed.
bool ReadHeader(TStream& stream, DibHeader& h, TImageParams& params) {
    const int64_t headerPos = stream.Position();
    uint8_t b[kMaxHeaderRead] = {};
    if (!stream.ReadExact(b, 4))
        return false;
    h.Size = Le32(b);
    params.ColorMap.clear();
    params.ColorMapCount = 0;

    int paletteCount = 0;
    size_t entrySize = 4;
    if (h.Size == kCoreHeaderSize) {
        if (!stream.ReadExact(b + 4, kCoreHeaderSize - 4))
            return false;
        params.BmpVersion = 2;
        h.Width = Le16(b + 4);
        h.Height = Le16(b + 6);
        h.Bits = Le16(b + 10);
        params.SetDpiX(kDefaultDpi);
        params.SetDpiY(kDefaultDpi);
        if (h.Bits <= 8)
            paletteCount = 1 << h.Bits;
        entrySize = 3;
    } else {
        // Width, height, planes and depth take 16 bytes; anything shorter is no header.
        if (h.Size < 16 || h.Size > stream.Size() - headerPos)
            return false;
        const uint32_t read = std::min(h.Size, kMaxHeaderRead);
        if (!stream.ReadExact(b + 4, read - 4))
            return false;
        if (h.Size > kMaxHeaderRead)
            stream.Seek(headerPos + int64_t(h.Size));
        params.BmpVersion = h.Size == 64 ? 3 : h.Size == 40 ? 1 : 0;
        h.Width = int32_t(Le32(b + 4));
        const int32_t height = int32_t(Le32(b + 8));
        h.TopDown = height < 0;
        h.Height = std::abs(int64_t(height));
        h.Bits = Le16(b + 14);
        h.Compression = Le32(b + 16);
        h.ImageSize = Le32(b + 20);
        params.SetDpiX(DpiOf(int32_t(Le32(b + 24))));
        params.SetDpiY(DpiOf(int32_t(Le32(b + 28))));
        uint32_t colorsUsed = Le32(b + 32);
        if (colorsUsed > 256)
            colorsUsed = 0;
        if (colorsUsed == 0 && h.Bits <= 8)
            colorsUsed = 1u << h.Bits;
        paletteCount = int(colorsUsed);
        if (h.Compression == kBitFields) {
            // Version 2 and later headers hold the masks (and from 56 bytes the alpha
            // mask); after a 40-byte header they follow it, before the palette.
            if (h.Size >= 52) {
                for (int i = 0; i < 3; ++i)
                    h.Masks[size_t(i)] = Le32(b + 40 + 4 * i);
                if (h.Size >= 56) {
                    h.Masks[3] = Le32(b + 52);
                    h.HasAlphaMask = true;
                }
            } else {
                uint8_t m[12];
                if (!stream.ReadExact(m, sizeof m))
                    return false;
                for (int i = 0; i < 3; ++i)
                    h.Masks[size_t(i)] = Le32(m + 4 * i);
            }
        }
    }
    if (paletteCount > 0) {
        std::vector<uint8_t> entries(size_t(paletteCount) * entrySize);
        if (!stream.ReadExact(entries.data(), entries.size()))
            return false;
        params.ColorMap.resize(size_t(paletteCount));
        for (int i = 0; i < paletteCount; ++i) {
            const uint8_t* e = entries.data() + size_t(i) * entrySize;
            params.ColorMap[size_t(i)] = TRGB{e[2], e[1], e[0]};  // stored blue, green, red
        }
        params.ColorMapCount = paletteCount;
    }
    return true;
}

bool Supported(int bits, uint32_t compression) {
    switch (bits) {
        case 1:
        case 24:
            return compression == kRgb;
        case 4:
            return compression == kRgb || compression == kRle4;
        case 8:
            return compression == kRgb || compression == kRle8;
        case 16:
        case 32:
            return compression == kRgb || compression == kBitFields;
        default:
            return false;
    }
}

// Writes decoded stored rows into the buffer.
class DibWriter {
  public:
    DibWriter(TImageBuffer& bitmap, const DibHeader& h, const TImageParams& params,
              TProgressRec& progress)
        : m_bitmap(bitmap),
          m_height(int(h.Height)),
          m_topDown(h.TopDown),
          m_native(bitmap.PixelFormat() == pf8p),
          m_progress(progress) {
        // Indices past the file's palette give black.
        for (size_t i = 0; i < params.ColorMap.size() && i < m_lut.size(); ++i) {
            const TRGB& c = params.ColorMap[i];
            m_lut[i] = TBGRTriple{c.b, c.g, c.r};
        }
        if (m_native) {
            const int entries = h.Bits == 4 ? 16 : 256;
            for (int i = 0; i < 256; ++i)
                bitmap.PaletteEntry(i, i < entries ? m_lut[size_t(i)] : TBGRTriple{});
        }
    }

    // Before stored row k: the percent of rows done when it changed, and the cancel test;
    // false when aborting.
    bool BeginRow(int k) {
        const int percent = int(std::lrint(double(k) * m_progress.per1));
        if (percent != m_progress.prog)
            m_progress.Report(percent);
        return !m_progress.IsAborting();
    }
    int ImageRow(int k) const { return m_topDown ? k : m_height - 1 - k; }
    uint8_t* Row(int k) { return m_bitmap.RowPointer(ImageRow(k)); }

    void PutIndices(int k, std::span<const uint8_t> indices) {
        uint8_t* row = Row(k);
        if (m_native) {
            std::memcpy(row, indices.data(), indices.size());
            return;
        }
        for (uint8_t index : indices) {
            const TBGRTriple& c = m_lut[index];
            *row++ = c.rgbtBlue;
            *row++ = c.rgbtGreen;
            *row++ = c.rgbtRed;
        }
    }

  private:
    TImageBuffer& m_bitmap;
    int m_height;
    bool m_topDown;
    bool m_native;
    TProgressRec& m_progress;
    std::array<TBGRTriple, 256> m_lut{};
};

// Collects the alpha of 16- and 32-bit pixels into the caller's mask.
class AlphaCollector {
  public:
    AlphaCollector(std::unique_ptr<TPixelMask>& mask, int width, int height, bool wanted)
        : m_mask(mask) {
        if (!wanted)
            return;
        if (!m_mask || m_mask->Width() != width || m_mask->Height() != height ||
            m_mask->BitsPerPixel() != 8) {
            m_mask = std::make_unique<TPixelMask>();
            if (!m_mask->Allocate(width, height, 8)) {
                m_mask.reset();
                return;
            }
        }
        m_mask->Fill(255);
        m_active = true;
    }
    bool Active() const { return m_active; }
    uint8_t* Row(int y) { return m_mask->RowPointer(y); }
    void Note(uint8_t a) {
        m_anyNonZero |= a != 0;
        m_anyBelowMax |= a != 255;
    }
    // A mask without transparency, or one where every byte was 0 (a reserved byte that
    // nobody filled), is no alpha.
    void Finish() {
        if (!m_active)
            return;
        if (!m_anyNonZero || !m_anyBelowMax) {
            m_mask.reset();
            return;
        }
        m_mask->FullyOpaque = false;
        m_mask->RecomputeBox();
    }

  private:
    std::unique_ptr<TPixelMask>& m_mask;
    bool m_active = false;
    bool m_anyNonZero = false;
    bool m_anyBelowMax = false;
};

// Uncompressed rows, read one stored row at a time (8-bit files all at once). False when
// the data ends early; the rows read so far stay.
bool ReadRows(TStream& stream, const DibHeader& h, int64_t storedRowSize, DibWriter& out,
              TImageBuffer& bitmap, AlphaCollector& alpha) {
    const int width = int(h.Width), height = int(h.Height);
    const size_t rowSize = size_t(storedRowSize);
    std::vector<uint8_t> indices;
    if (h.Bits == 4)
        indices.resize(size_t(width));

    // Rows in one block: its size is bounded by the data actually there.
    std::vector<uint8_t> block;
    if (h.Bits == 8) {
        const uint64_t wanted = uint64_t(storedRowSize) * uint64_t(height);
        const uint64_t there = uint64_t(std::max<int64_t>(stream.Remaining(), 0));
        block.resize(size_t(std::min(wanted, there)));
        block.resize(stream.Read(block.data(), block.size()));
    } else {
        block.resize(rowSize);
    }

    const BitField red(h.Compression == kBitFields ? h.Masks[0] : 0x7C00);
    const BitField green(h.Compression == kBitFields ? h.Masks[1] : 0x03E0);
    const BitField blue(h.Compression == kBitFields ? h.Masks[2] : 0x001F);
    // Without masks, a 32-bit pixel's fourth byte is the candidate alpha; with masks, the
    // header's alpha mask, or the fourth byte when the colours sit in the usual places.
    uint32_t alphaMask = 0;
    if (h.Compression == kRgb && h.Bits == 32) {
        alphaMask = 0xFF000000;
    } else if (h.HasAlphaMask) {
        alphaMask = h.Masks[3];
    } else if (h.Bits == 32 && h.Masks[0] == 0xFF0000 && h.Masks[1] == 0xFF00 &&
               h.Masks[2] == 0xFF) {
        alphaMask = 0xFF000000;
    }
    const BitField alphaField(alphaMask);
    const bool withAlpha = alpha.Active() && alphaMask != 0;
    // The pixel bytes of a row; a last row cut within its padding still counts.
    const size_t pixelBytes = size_t((int64_t(width) * h.Bits + 7) / 8);

    for (int k = 0; k < height; ++k) {
        if (!out.BeginRow(k))
            return true;
        const uint8_t* src;
        if (h.Bits == 8) {
            const size_t offset = size_t(k) * rowSize;
            if (offset + pixelBytes > block.size())
                return false;
            src = block.data() + offset;
        } else {
            const size_t got = stream.Read(block.data(), rowSize);
            if (got < pixelBytes)
                return false;
            src = block.data();
        }
        const int y = out.ImageRow(k);
        uint8_t* row = bitmap.RowPointer(y);
        switch (h.Bits) {
            case 1:
                std::memcpy(row, src, std::min(pixelBytes, size_t(bitmap.RowLen())));
                break;
            case 4:
                for (int x = 0; x < width; ++x)
                    indices[size_t(x)] = Nibble(src[x / 2], x);
                out.PutIndices(k, indices);
                break;
            case 8:
                out.PutIndices(k, {src, size_t(width)});
                break;
            case 24:
                std::memcpy(row, src, size_t(width) * 3);
                break;
            default: {  // 16 and 32 bits
                uint8_t* alphaRow = withAlpha ? alpha.Row(y) : nullptr;
                const bool plain = h.Bits == 32 && h.Compression == kRgb;
                for (int x = 0; x < width; ++x) {
                    const uint8_t* p = src + size_t(x) * size_t(h.Bits / 8);
                    const uint32_t v = h.Bits == 16 ? Le16(p) : Le32(p);
                    uint8_t* d = row + size_t(x) * 3;
                    if (plain) {
                        d[0] = p[0];
                        d[1] = p[1];
                        d[2] = p[2];
                    } else {
                        d[0] = blue.Extract(v);
                        d[1] = green.Extract(v);
                        d[2] = red.Extract(v);
                    }
                    if (alphaRow) {
                        alphaRow[x] = alphaField.ExtractScaled(v);
                        alpha.Note(alphaRow[x]);
                    }
                }
                break;
            }
        }
    }
    return true;
}

void ReadDib(TStream& stream, const BmpDibSource& source, TImageBuffer& bitmap, bool noAlpha,
             std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly, TProgressRec& progress,
             TImageParams& params, BmpDibLayout& layout) {
    DibHeader h;
    if (!ReadHeader(stream, h, params)) {
        progress.Abort(kAbortBadHeader);
        return;
    }
    if (h.Compression == kRle8 || h.Compression == kRle4) {
        params.BmpCompression = 1;
    } else if (h.Compression == kRgb || h.Compression == kBitFields) {
        params.BmpCompression = 0;
    }
    if (source.HalveHeight)
        h.Height /= 2;
    switch (h.Bits) {
        case 1:
        case 4:
        case 8:
            params.BitsPerSample = h.Bits;
            params.SamplesPerPixel = 1;
            break;
        case 16:
            params.BitsPerSample = 5;
            params.SamplesPerPixel = 3;
            break;
        case 24:
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 3;
            break;
        case 32:
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 4;
            break;
        default:
            break;
    }
    // Both sides must fit the buffer's int; a negative width is no image.
    if (h.Width < 0 || h.Width > INT32_MAX || h.Height > INT32_MAX) {
        progress.Abort(kAbortBadSize);
        return;
    }
    params.Width = params.OriginalWidth = int32_t(h.Width);
    params.Height = params.OriginalHeight = int32_t(h.Height);
    layout.Width = int32_t(h.Width);
    layout.Height = int32_t(h.Height);
    layout.BitsPerPixel = h.Bits;
    layout.TopDown = h.TopDown;

    if (source.DataOffset != 0)
        stream.Seek(source.Start + int64_t(source.DataOffset));
    layout.PixelsEnd = stream.Position();

    if (!Supported(h.Bits, h.Compression)) {
        progress.Abort(kAbortUnsupported);
        return;
    }
    if (h.Width == 0 || h.Height == 0) {
        // Nothing to decode; a load (as opposed to a parameter query) has no image.
        if (!paramsOnly)
            progress.Abort(kAbortBadSize);
        return;
    }
    if (paramsOnly)
        return;

    const int width = int(h.Width), height = int(h.Height);
    const auto rowBits = CheckedMul(uint64_t(width), uint64_t(h.Bits));
    const int64_t storedRowSize = int64_t((*rowBits + 31) / 32 * 4);
    const TPixelFormatKind format = h.Bits == 1                                   ? pf1g
                                    : (h.Bits <= 8 && params.IsNativePixelFormat) ? pf8p
                                                                                  : pf24RGB;
    const auto bufferBytes =
        CheckedImageBytes(ComputeRowLen(width, FormatBitCount(format), 32), height);
    const uint64_t there = uint64_t(std::max<int64_t>(stream.Remaining(), 0));
    // No pixel data at all (an offset past the end, a file cut after its palette).
    const bool rle = h.Compression == kRle8 || h.Compression == kRle4;
    const uint64_t least = rle ? 2 : (*rowBits + 7) / 8;
    if (!bufferBytes) {
        progress.Abort(kAbortBadSize);
        return;
    }
    if (there < least ||
        (*bufferBytes > kUnguardedImageBytes &&
         !DataCouldFill(*bufferBytes, there, kMaxExpansion))) {
        progress.Abort(kAbortTruncated);
        return;
    }
    if (!bitmap.Allocate(width, height, format)) {
        progress.Abort(kAbortNoMemory);
        return;
    }
    // Allocate keeps the alpha of a buffer reused at the same size, and a mask handed in
    // may be left from an earlier image: neither belongs to this one.
    bitmap.SetAlpha(nullptr);
    const bool alphaPossible = !rle && (h.Bits == 32 || (h.Bits == 16 && h.HasAlphaMask));
    if (noAlpha || !alphaPossible)
        alphaMask.reset();

    DibWriter out(bitmap, h, params, progress);
    progress.Start(height);
    bool complete = true;
    if (rle) {
        // Compressed data is read whole: what the size hint leaves after the headers, or
        // the header's image size, never more than the stream holds.
        int64_t size = source.SizeHint > 0 ? source.SizeHint - (stream.Position() - source.Start)
                                           : int64_t(h.ImageSize);
        if (size <= 0 || size > int64_t(there))
            size = int64_t(there);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        data.resize(stream.Read(data.data(), data.size()));
        // Skipped pixels take index 0, the first palette colour.
        complete = DecodeBmpRle(data, h.Compression == kRle4, width, height,
                                [&](int k, std::span<const uint8_t> indices) {
                                    if (!out.BeginRow(k))
                                        return false;
                                    out.PutIndices(k, indices);
                                    return true;
                                });
    } else {
        AlphaCollector alpha(alphaMask, width, height, !noAlpha && alphaPossible);
        complete = ReadRows(stream, h, storedRowSize, out, bitmap, alpha);
        if (complete && !progress.IsAborting()) {
            alpha.Finish();
        } else {
            alphaMask.reset();
        }
        if (h.Bits == 1 && params.ColorMapCount == 2 && params.ColorMap[0] == TRGB{255, 255, 255} &&
            params.ColorMap[1] == TRGB{0, 0, 0}) {
            // A white-then-black palette: the buffer's 1 is white.
            for (int y = 0; y < height; ++y) {
                for (uint8_t& byte : bitmap.Row(y))
                    byte = uint8_t(~byte);
            }
        }
    }
    layout.PixelsEnd = stream.Position();
    if (!complete)
        progress.Abort(kAbortTruncated);
}

// A stream that fails (a read error of the disk) or memory that runs out ends the read
// like a cut file: Aborting, with the rows decoded so far kept.
template <class Body>
void ReadGuarded(TProgressRec& progress, std::unique_ptr<TPixelMask>& alphaMask, Body&& body) {
    try {
        body();
    } catch (const EStreamError& error) {
        progress.Abort(error.what());
        alphaMask.reset();
    } catch (const std::bad_alloc&) {
        progress.Abort(kAbortNoMemory);
        alphaMask.reset();
    }
}

}  // namespace

BmpDibLayout ReadBmpDib(TStream& stream, const BmpDibSource& source, TImageBuffer& bitmap,
                        bool noAlpha, std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly,
                        TProgressRec& progress, TImageParams& params) {
    BmpDibLayout layout;
    ReadGuarded(progress, alphaMask, [&] {
        ReadDib(stream, source, bitmap, noAlpha, alphaMask, paramsOnly, progress, params, layout);
    });
    return layout;
}

void ReadBmpStream(TStream& stream, TImageBuffer& bitmap, int32_t sizeHint, bool noAlpha,
                   std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly, TProgressRec& progress,
                   TImageParams& params) {
    ReadGuarded(progress, alphaMask, [&] {
        BmpDibSource source;
        source.Start = stream.Position();
        uint8_t header[14];
        if (!stream.ReadExact(header, sizeof header) || header[0] != 'B' || header[1] != 'M') {
            progress.Abort("not a BMP file");
            return;
        }
        const uint32_t fileSize = Le32(header + 2);
        source.SizeHint = sizeHint;
        if (fileSize != 0 && sizeHint < 1)
            source.SizeHint = fileSize;
        source.DataOffset = Le32(header + 10);
        BmpDibLayout layout;
        ReadDib(stream, source, bitmap, noAlpha, alphaMask, paramsOnly, progress, params, layout);
    });
}

void ReadBmpCodec(TReadContext& context) {
    ReadBmpStream(context.Stream, context.Bitmap, 0, !context.Params.BmpAlphaChannel,
                  context.AlphaMask, context.ParamsOnly, context.Progress, context.Params);
}

}  // namespace morvane
