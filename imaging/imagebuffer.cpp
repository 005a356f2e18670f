/*
 * Implements storage and editing for TImageBuffer and TPixelMask. Allocation checks every size in
 * 64 bits, then tries storage kinds in turn. On top of that come fills, area copies and moves,
 * canvas resizing, flips, quarter turns and orientation steps. Most geometry changes build a
 * second buffer (next or scratch), copy pixels into it, and take its storage with AdoptPixelsOf,
 * so a failed step leaves the old pixels in place. An optional pf8g alpha buffer follows every
 * size, flip and turn, and is dropped when it cannot keep up. FullyOpaque is lowered by any write
 * of a non-maximum value and raised only by Fill, RecheckOpaque or an all-maximum mask fill.
 */
#include "imagebuffer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "checkedsize.h"
#include "colorconv.h"

namespace morvane {

namespace {

// Bits per pixel and channel count of one format. kFormats below must list them in the enum's
// order, so a new format needs a row at its enum position.
struct FormatInfo {
    int bits;
    int channels;
};
// Indexed by TPixelFormatKind.
constexpr FormatInfo kFormats[kPixelFormatCount] = {
    {0, 0},   // pfNoFormat
    {1, 1},   // pf1g
    {8, 1},   // pf8p
    {8, 1},   // pf8g
    {16, 1},  // pfGray16
    {24, 3},  // pf24RGB
    {32, 1},  // pf32f
    {32, 4},  // pfCMYK
    {48, 3},  // pfRGB48
    {24, 3},  // pfCIELab
    {32, 4},  // pf32RGBX
};

// The pixel base is the first address inside the block with this alignment; the block is
// this much larger than the pixels, twice, so a full aligned span always fits.
constexpr uint64_t kBlockSlack = 128;
// 1 << 20 = 1,048,576 bytes per memcpy when Assign copies between two file-backed buffers.
constexpr size_t kFileCopyChunk = 1 << 20;

// pfNoFormat passes this check, so callers that need real pixels must also exclude it, as Allocate
// does. Values outside the range are refused so that kFormats is never indexed out of bounds.
bool KnownFormat(TPixelFormatKind format) {
    return format >= pfNoFormat && format < kPixelFormatCount;
}

// Trunc(value) into 64 bits. Saturates (NaN gives 0) so that an odd fill value never
// reaches the undefined out-of-range double-to-integer conversion.
int64_t TruncValue(double value) {
    // NaN is tested first because every comparison with NaN is false, so it would otherwise reach
    // the conversion. 9.2e18 lies just below 2^63 (about 9.22e18), so every value that passes both
    // bounds converts without overflow.
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

// Pixel x is in byte x >> 3 at bit 7 - (x & 7), so pixel 0 is the MSB. For example, x = 10 reads
// byte 1 and shifts it right by 5.
inline bool GetBit(const uint8_t* row, int x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}
// Same mapping as GetBit. For x = 10 the mask is 0x80 >> 2 = 0x20 in byte 1; only that bit
// changes.
inline void PutBit(uint8_t* row, int x, bool white) {
    const uint8_t mask = uint8_t(0x80u >> (x & 7));
    if (white)
        row[x >> 3] |= mask;
    else
        row[x >> 3] &= uint8_t(~mask);
}

// Copies `count` bits (leftmost pixel in the MSB) from bit srcX of src to bit dstX of dst.
// src and dst must not overlap.
void CopyBits(const uint8_t* src, int srcX, uint8_t* dst, int dstX, int count) {
    // Whole bytes are copied by memcpy only when both start bits sit on byte boundaries. The bits
    // left over, or all of them when the starts are unaligned, go one at a time. For example, srcX
    // = 8, dstX = 0 and count = 21 copies 2 bytes, then 5 single bits.
    if (((srcX | dstX) & 7) == 0) {
        const int whole = count >> 3;
        std::memcpy(dst + (dstX >> 3), src + (srcX >> 3), size_t(whole));
        srcX += whole * 8;
        dstX += whole * 8;
        count -= whole * 8;
    }
    for (int i = 0; i < count; ++i)
        PutBit(dst, dstX + i, GetBit(src, srcX + i));
}

// Sets bits x1..x2 (inclusive) of a pf1g row.
void FillBits(uint8_t* row, int x1, int x2, bool white) {
    // headMask keeps bits from x1 to the end of its byte, and tailMask keeps bits up to x2. For
    // example, x1 = 3 and x2 = 12 give bytes 0 and 1, headMask 0x1F and tailMask 0xF8, so pixels
    // 3..7 and 8..12 are set.
    const int firstByte = x1 >> 3, lastByte = x2 >> 3;
    const uint8_t headMask = uint8_t(0xFFu >> (x1 & 7));
    const uint8_t tailMask = uint8_t(0xFFu << (7 - (x2 & 7)));
    auto apply = [&](int index, uint8_t mask) {
        row[index] = white ? uint8_t(row[index] | mask) : uint8_t(row[index] & ~mask);
    };
    if (firstByte == lastByte) {
        // Both ends in one byte: only the overlap of the masks changes. For example, x1 = 2 and x2
        // = 5 give 0x3F & 0xFC = 0x3C.
        apply(firstByte, uint8_t(headMask & tailMask));
        return;
    }
    apply(firstByte, headMask);
    // Only the bytes strictly between the first and last byte are full, so none are filled when
    // the ends are neighbours.
    if (lastByte - firstByte > 1)
        std::memset(row + firstByte + 1, white ? 0xFF : 0x00, size_t(lastByte - firstByte - 1));
    apply(lastByte, tailMask);
}

// One pixel's bytes for a fill value (pf1g: the byte of eight pixels).
struct FillPattern {
    // Little-endian pixel bytes in storage order; eight covers the widest pixel, the six bytes of
    // pfRGB48.
    uint8_t bytes[8] = {};
    int size = 0;
    // Whether the pattern is the format's top value (white, 255, 65535 or 1.0). FillRect passes it
    // out so callers can decide FullyOpaque.
    bool isMaximum = false;
};

// Truncates the value once, then reads its low bits either as a sample or as a TColor whose red,
// green and blue bytes are converted per format. Integer formats wrap rather than clamp: for pf8g,
// 256 gives 0, and for pfGray16, 70000 gives 4464. White for the colour formats means all of the
// low 24 bits are set.
FillPattern MakeFillPattern(TPixelFormatKind format, double value) {
    FillPattern p;
    const int64_t t = TruncValue(value);
    const TColor color = TColor(uint64_t(t));
    const uint8_t r = ColorRed(color), g = ColorGreen(color), b = ColorBlue(color);
    const bool white = (color & 0xFFFFFFu) == 0xFFFFFFu;
    switch (format) {
        case pfNoFormat:
            break;
        case pf1g:
            // Tests the double itself, not the truncated value, so 0.3 fills white even though it
            // truncates to 0.
            p.bytes[0] = value != 0 ? 0xFF : 0x00;
            p.size = 1;
            p.isMaximum = value != 0;
            break;
        case pf8p:
        case pf8g:
            p.bytes[0] = uint8_t(t);
            p.size = 1;
            p.isMaximum = p.bytes[0] == 255;
            break;
        case pfGray16: {
            // Stored low byte first, as GetPixel16 and SetPixel16 read and write it.
            const uint16_t w = uint16_t(t);
            p.bytes[0] = uint8_t(w);
            p.bytes[1] = uint8_t(w >> 8);
            p.size = 2;
            p.isMaximum = w == 65535;
            break;
        }
        case pf32f: {
            // Out-of-range doubles are clamped: converting them to float is undefined.
            const double limit = std::numeric_limits<float>::max();
            // Clamped to the float range before the conversion. Only exactly 1.0 counts as the
            // maximum, so 2.0 does not mark the buffer opaque.
            const float f = std::isnan(value) ? 0.0f : float(std::clamp(value, -limit, limit));
            std::memcpy(p.bytes, &f, 4);
            p.size = 4;
            p.isMaximum = f == 1.0f;
            break;
        }
        case pf24RGB:
            // RGB pixels are stored blue, green, red, matching the TBGRTriple field order that
            // GetPixel24 returns.
            p.bytes[0] = b;
            p.bytes[1] = g;
            p.bytes[2] = r;
            p.size = 3;
            p.isMaximum = white;
            break;
        case pfCMYK: {
            // CMYK stores the four converted bytes in C, M, Y, K order. Only white input counts as
            // the maximum, whatever the converted bytes are.
            const TCMYKBytes k = RGBToCMYK(r, g, b);
            p.bytes[0] = k.c;
            p.bytes[1] = k.m;
            p.bytes[2] = k.y;
            p.bytes[3] = k.k;
            p.size = 4;
            p.isMaximum = white;
            break;
        }
        case pfRGB48: {
            // Multiplying by 257 spreads 8 bits over 16: 255 becomes 65535 and 128 becomes 32896.
            // Words are stored red, green, blue, each low byte first.
            const uint16_t words[3] = {uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257)};
            for (int i = 0; i < 3; ++i) {
                p.bytes[2 * i] = uint8_t(words[i]);
                p.bytes[2 * i + 1] = uint8_t(words[i] >> 8);
            }
            p.size = 6;
            p.isMaximum = white;
            break;
        }
        case pfCIELab: {
            const TLabBytes lab = RGBToCIELab(TBGRTriple{b, g, r});
            p.bytes[0] = lab.L;
            // a and b are signed; their bytes are stored as they are, and PixelAsRGB reads them
            // back through int8_t.
            p.bytes[1] = uint8_t(lab.a);
            p.bytes[2] = uint8_t(lab.b);
            p.size = 3;
            p.isMaximum = white;
            break;
        }
        case pf32RGBX:
            // The fourth byte is left as it is; only three bytes are written.
            p.bytes[0] = b;
            p.bytes[1] = g;
            p.bytes[2] = r;
            p.size = 4;
            p.isMaximum = white;
            break;
    }
    return p;
}

// Reverses the order of `width` pixels of N bytes in a row.
template <size_t N>
void ReversePixels(uint8_t* row, int width) {
    // Swaps pixels from both ends toward the middle. With an odd width the centre pixel stays put,
    // and row padding is never touched.
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
        uint8_t t[N];
        std::memcpy(t, row + size_t(a) * N, N);
        std::memcpy(row + size_t(a) * N, row + size_t(b) * N, N);
        std::memcpy(row + size_t(b) * N, t, N);
    }
}

// Fills `next` (height = sourceWidth) from source rows already put in destination column
// order: destination (X, Y) takes pixel sx(Y) of rows[X]. Walks square blocks so that the
// source rows being read down a column stay in cache while the block is written.
template <size_t N>
void TurnTiles(const std::vector<const uint8_t*>& rows, TImageBuffer& next, int sourceWidth,
               bool mirrorCols) {
    // 32 × 32 tiles. rows.size() is the source height, which becomes the destination width. Each
    // destination row y reads the same byte offset from every source row in the tile.
    constexpr int kBlock = 32;
    const int count = int(rows.size());
    for (int x0 = 0; x0 < count; x0 += kBlock) {
        const int x1 = std::min(count, x0 + kBlock);
        for (int y0 = 0; y0 < sourceWidth; y0 += kBlock) {
            const int y1 = std::min(sourceWidth, y0 + kBlock);
            for (int y = y0; y < y1; ++y) {
                uint8_t* dst = next.RowPointer(y);
                const size_t offset = size_t(mirrorCols ? sourceWidth - 1 - y : y) * N;
                for (int x = x0; x < x1; ++x)
                    std::memcpy(dst + size_t(x) * N, rows[size_t(x)] + offset, N);
            }
        }
    }
}

// Clips a copy of `length` pixels from position src to position dst along one axis. A
// negative position on either side moves the other one on and shortens the copy; then the
// copy is cut to both sizes. False when nothing is left.
bool ClipSpan(int64_t& src, int64_t& dst, int64_t& length, int64_t srcSize, int64_t dstSize) {
    // A negative dst drops its first -dst pixels of the span; a negative src does the same from
    // the other side. For example, src = 5, dst = -3, length = 10, srcSize = 20 and dstSize = 4
    // give src = 8, dst = 0 and length = min(7, 12, 4) = 4.
    if (dst < 0) {
        src -= dst;
        length += dst;
        dst = 0;
    }
    if (src < 0) {
        dst -= src;
        length += src;
        src = 0;
    }
    length = std::min({length, srcSize - src, dstSize - dst});
    return length > 0;
}

// Bytes that hold `width` pixels of `bitCount` bits.
size_t PixelBytes(int width, int bitCount) {
    // Rounds bits up to whole bytes without row padding. For example, 10 pixels at 1 bit give 2
    // bytes, and 5 pixels at 24 bits give 15.
    return (size_t(width) * size_t(bitCount) + 7) / 8;
}

}  // namespace

// Unknown formats give 0 rather than reading past kFormats.
int FormatBitCount(TPixelFormatKind format) {
    return KnownFormat(format) ? kFormats[format].bits : 0;
}

int FormatChannelCount(TPixelFormatKind format) {
    return KnownFormat(format) ? kFormats[format].channels : 0;
}

// Rows are padded up to a multiple of alignmentBits. For example, width 10 at 24 bits with 32-bit
// alignment is 240 bits, then (240 + 31) / 32 = 8 units, so 32 bytes. Bad arguments or overflow
// give -1. The cap at half of INT64_MAX keeps the rounding addition from overflowing.
int64_t ComputeRowLen(int64_t width, int bitCount, int alignmentBits) {
    if (width < 0 || bitCount < 0 || alignmentBits <= 0 || alignmentBits % 8 != 0)
        return -1;
    const auto bits = CheckedMul(uint64_t(width), uint64_t(bitCount));
    if (!bits || *bits > uint64_t(std::numeric_limits<int64_t>::max() / 2))
        return -1;
    const uint64_t units = (*bits + uint64_t(alignmentBits) - 1) / uint64_t(alignmentBits);
    return int64_t(units * uint64_t(alignmentBits / 8));
}

// ---------------------------------------------------------------------------------------
// TPixelMask

bool TPixelMask::Allocate(int width, int height, int bitsPerPixel) {
    // The mask is reset before any check, so a failed call leaves an empty mask. X1, Y1 =
    // kEmptyBox together with X2, Y2 = -1 is the empty-box form that Fill and RecomputeBox also
    // use.
    m_data.reset();
    m_width = m_height = m_bits = m_rowLen = 0;
    X1 = Y1 = kEmptyBox;
    X2 = Y2 = -1;
    FullyOpaque = false;
    if (width < 1 || height < 1 || (bitsPerPixel != 1 && bitsPerPixel != 8))
        return false;
    // Mask rows are padded to 32 bits. For example, width 10 at 1 bit takes 4 bytes per row, and
    // width 10 at 8 bits takes 12.
    const int64_t rowLen = ComputeRowLen(width, bitsPerPixel, 32);
    const auto size = CheckedImageBytes(rowLen, height);
    if (rowLen <= 0 || rowLen > std::numeric_limits<int32_t>::max() || !size ||
        *size > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return false;
    // The () zero-fills the block. nothrow turns a failed allocation into a null, which is
    // reported as false.
    m_data.reset(new (std::nothrow) uint8_t[size_t(*size)]());
    if (!m_data)
        return false;
    m_width = width;
    m_height = height;
    m_bits = bitsPerPixel;
    m_rowLen = int(rowLen);
    return true;
}

uint8_t* TPixelMask::RowPointer(int row) {
    assert(row >= 0 && row < m_height);
    // Rows are stored bottom-up: row 0 is the last row of the block. For example, with height 4
    // and rowLen 4, row 0 starts at byte 12.
    return m_data.get() + size_t(m_rowLen) * size_t(m_height - 1 - row);
}

const uint8_t* TPixelMask::RowPointer(int row) const {
    assert(row >= 0 && row < m_height);
    return m_data.get() + size_t(m_rowLen) * size_t(m_height - 1 - row);
}

// Coordinates outside the mask are ignored. An 8-bit mask keeps only the low byte, so 256 stores
// 0, does not widen the box, and clears FullyOpaque.
void TPixelMask::SetPixel(int x, int y, int value) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    uint8_t* row = RowPointer(y);
    bool nonZero, maximum;
    if (m_bits == 1) {
        nonZero = maximum = value != 0;
        PutBit(row, x, nonZero);
    } else {
        row[x] = uint8_t(value);
        nonZero = row[x] != 0;
        maximum = row[x] == 255;
    }
    // FullyOpaque is only ever lowered here; setting a pixel to 255 does not raise it again.
    if (!maximum)
        FullyOpaque = false;
    // The box only grows. Clearing a pixel to 0 leaves the box as it was until RecomputeBox runs.
    if (nonZero) {
        X1 = std::min(X1, int32_t(x));
        Y1 = std::min(Y1, int32_t(y));
        X2 = std::max(X2, int32_t(x));
        Y2 = std::max(Y2, int32_t(y));
    }
}

int TPixelMask::GetPixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return 0;
    const uint8_t* row = RowPointer(y);
    return m_bits == 1 ? int(GetBit(row, x)) : int(row[x]);
}

// Does nothing on an unallocated mask. Any nonzero value fills a 1-bit mask with ones; an 8-bit
// mask takes the low byte. The memset covers row padding too.
void TPixelMask::Fill(int value) {
    if (!m_data)
        return;
    const uint8_t byte = m_bits == 1 ? (value != 0 ? 0xFF : 0x00) : uint8_t(value);
    std::memset(m_data.get(), byte, size_t(m_rowLen) * size_t(m_height));
    // A 1-bit mask filled with zeros is fully transparent, not opaque.
    FullyOpaque = m_bits == 1 ? byte != 0 : byte == 255;
    if (byte != 0) {
        X1 = Y1 = 0;
        X2 = m_width - 1;
        Y2 = m_height - 1;
    } else {
        X1 = Y1 = kEmptyBox;
        X2 = Y2 = -1;
    }
}

void TPixelMask::Clear() {
    Fill(0);
}

// Scans every pixel. Because rows are visited in increasing order, Y1 is set at the first row
// holding a set pixel, and Y2 is overwritten by each later one. X1 and X2 take the extremes over
// all rows.
void TPixelMask::RecomputeBox() {
    X1 = Y1 = kEmptyBox;
    X2 = Y2 = -1;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* row = RowPointer(y);
        int first = -1, last = -1;
        for (int x = 0; x < m_width; ++x) {
            const bool set = m_bits == 1 ? GetBit(row, x) : row[x] != 0;
            if (set) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first < 0)
            continue;
        X1 = std::min(X1, int32_t(first));
        X2 = std::max(X2, int32_t(last));
        if (Y1 == kEmptyBox)
            Y1 = y;
        Y2 = y;
    }
}

// ---------------------------------------------------------------------------------------
// TImageBuffer: storage

TImageBuffer::TImageBuffer() = default;

// Failure is not reported here: an impossible size or a lack of memory leaves an empty buffer,
// which callers detect with IsEmpty.
TImageBuffer::TImageBuffer(int width, int height, TPixelFormatKind format) {
    Allocate(width, height, format);
}

TImageBuffer::~TImageBuffer() = default;

void TImageBuffer::ReleaseStorage() { m_storage.reset(); }

// The location, row alignment, FullyOpaque and the allocation settings survive, so the next
// Allocate reuses them.
void TImageBuffer::FreeImage() {
    ReleaseStorage();
    m_palette.reset();
    m_alpha.reset();
    m_width = m_height = 0;
    m_bitCount = m_channelCount = m_rowLen = 0;
    m_format = pfNoFormat;
}

// Takes the other buffer's storage, palette and layout, but not its alpha: this buffer keeps its
// own m_alpha, and the other buffer's alpha is freed with it. FullyOpaque is not copied.
void TImageBuffer::AdoptPixelsOf(TImageBuffer& other) {
    m_storage = std::move(other.m_storage);
    m_palette = std::move(other.m_palette);
    m_width = other.m_width;
    m_height = other.m_height;
    m_bitCount = other.m_bitCount;
    m_channelCount = other.m_channelCount;
    m_rowLen = other.m_rowLen;
    m_format = other.m_format;
    m_location = other.m_location;
    m_rowAlignment = other.m_rowAlignment;
    other.FreeImage();
}

bool TImageBuffer::Allocate(int width, int height, TPixelFormatKind format) {
    // Unchanged geometry keeps pixels and alpha. An empty buffer has nothing to keep: a
    // repeated Allocate after a failure must fail again, not report success.
    if (!NeedsReallocate && !IsEmpty() && width == m_width && height == m_height &&
        format == m_format)
        return true;
    // Any real reallocation also drops the alpha buffer and the palette through FreeImage.
    FreeImage();
    NeedsReallocate = false;
    if (width < 1 || height < 1 || !KnownFormat(format) || format == pfNoFormat)
        return false;

    // Two limits apply: the row length must fit int32_t, and the pixels plus kBlockSlack must fit
    // ptrdiff_t. For example, width 100000 at 48 bits with 32-bit alignment gives rowLen 600000.
    const int bits = kFormats[format].bits;
    const int64_t rowLen = ComputeRowLen(width, bits, m_rowAlignment);
    if (rowLen <= 0 || rowLen > std::numeric_limits<int32_t>::max())
        return false;
    const auto size = CheckedImageBytes(rowLen, height);
    const auto blockSize = size ? CheckedAdd(*size, kBlockSlack) : std::nullopt;
    if (!blockSize || *blockSize > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
        return false;

    if (format == pf8p) {
        m_palette.reset(new (std::nothrow) TBGRTriple[256]);
        if (!m_palette)
            return false;
    }
    // Files hand us absurd dimensions: every step below reports failure by a null.
    const TLocationKind where = ChooseLocation(m_location, *size, TempFileThreshold);
    bool triedFile = false;
    if (where == lkTempFile) {
        m_storage = PixelStorage::TempFile(rowLen, height, TempFolder);
        triedFile = true;
    }
    if (!m_storage)
        m_storage = PixelStorage::Block(rowLen, height, AllocatorKind);
    if (!m_storage)
        m_storage = PixelStorage::Fragments(rowLen, height);
    if (!m_storage && !triedFile)
        m_storage = PixelStorage::TempFile(rowLen, height, TempFolder);
    // When every kind fails, the palette made above goes too, so the buffer stays fully empty.
    if (!m_storage) {
        m_palette.reset();
        return false;
    }

    m_width = width;
    m_height = height;
    m_format = format;
    m_bitCount = bits;
    m_channelCount = kFormats[format].channels;
    m_rowLen = int32_t(rowLen);
    // Records the kind actually obtained, which after a fallback can differ from the one asked
    // for.
    m_location = m_storage->Location();
    // A new block's contents are not known to be opaque.
    FullyOpaque = false;
    return true;
}

// Only debug builds check the row; which address a row maps to is up to the storage kind.
uint8_t* TImageBuffer::RowPointer(int row) {
    assert(m_storage && row >= 0 && row < m_height);
    return m_storage->Row(row);
}

const uint8_t* TImageBuffer::RowPointer(int row) const {
    assert(m_storage && row >= 0 && row < m_height);
    return m_storage->Row(row);
}

// Moves existing pixels, palette and alpha into storage of the requested kind. lkPlatformBitmap is
// treated as lkInMemory. If the new allocation fails, the pixels and m_location stay as they were.
// NeedsReallocate makes the next same-size Allocate rebuild in the new location.
void TImageBuffer::Location(TLocationKind location) {
    if (location == lkPlatformBitmap)
        location = lkInMemory;
    NeedsReallocate = true;
    if (IsEmpty()) {
        m_location = location;
        return;
    }
    TImageBuffer moved;
    moved.TempFileThreshold = TempFileThreshold;
    moved.AllocatorKind = AllocatorKind;
    moved.m_location = location;
    moved.m_rowAlignment = m_rowAlignment;
    if (!moved.Allocate(m_width, m_height, m_format))
        return;
    for (int r = 0; r < m_height; ++r)
        std::memcpy(moved.RowPointer(r), RowPointer(r), size_t(m_rowLen));
    if (m_palette)
        std::memcpy(moved.m_palette.get(), m_palette.get(), 256 * sizeof(TBGRTriple));
    // The alpha is set aside around AdoptPixelsOf and then moved to the same kind of storage, so
    // image and alpha live alike.
    auto alpha = std::move(m_alpha);
    AdoptPixelsOf(moved);
    m_alpha = std::move(alpha);
    if (m_alpha)
        m_alpha->Location(location);
    NeedsReallocate = true;
}

// Only positive multiples of 8 are accepted. The new alignment affects only the next Allocate;
// existing rows keep their length until then.
void TImageBuffer::RowAlignment(int bits) {
    if (bits <= 0 || bits % 8 != 0 || bits == m_rowAlignment)
        return;
    m_rowAlignment = bits;
    NeedsReallocate = true;
}

// ---------------------------------------------------------------------------------------
// Copying, palette, alpha

void TImageBuffer::Assign(const TImageBuffer& source) {
    // Assigning a buffer to itself changes nothing. NeedsReallocate makes Allocate build fresh
    // storage even at equal geometry, which also drops the old alpha and palette.
    if (&source == this)
        return;
    NeedsReallocate = true;
    bool copied = false;
    if (!source.IsEmpty()) {
        // The alignment is copied before Allocate so that both rowLens match, which the
        // file-to-file path requires.
        m_rowAlignment = source.m_rowAlignment;
        if (Allocate(source.m_width, source.m_height, source.m_format)) {
            const uint8_t* from = source.m_storage->FileBytes();
            uint8_t* to = m_storage->FileBytes();
            // FileBytes is non-null only for file-backed storage. Any other combination copies row
            // by row, up to the shorter row length.
            if (from && to && source.m_rowLen == m_rowLen) {
                // File to file: both hold the rows top-down, copied in 1 MiB chunks.
                const size_t total = size_t(m_rowLen) * size_t(m_height);
                for (size_t at = 0; at < total; at += kFileCopyChunk)
                    std::memcpy(to + at, from + at, std::min(kFileCopyChunk, total - at));
            } else {
                const size_t bytes = size_t(std::min(source.m_rowLen, m_rowLen));
                for (int r = 0; r < m_height; ++r)
                    std::memcpy(RowPointer(r), source.RowPointer(r), bytes);
            }
            copied = true;
        }
    } else {
        FreeImage();
    }
    // An alpha buffer never holds its own alpha. The source alpha is copied into a new pf8g buffer
    // and kept only if its size matches; a failed allocation leaves it 0 × 0, so it is dropped.
    if (!IsAlpha) {
        m_alpha.reset();
        if (copied && source.m_alpha && !source.m_alpha->IsEmpty()) {
            auto alpha = std::make_unique<TImageBuffer>();
            alpha->IsAlpha = true;
            alpha->Assign(*source.m_alpha);
            if (alpha->Width() == m_width && alpha->Height() == m_height)
                m_alpha = std::move(alpha);
        }
    }
    // The palette is copied after Allocate, which reset it. When the pixels could not be copied,
    // any palette is removed again so a failed Assign leaves no stale colours.
    source.CopyPaletteTo(*this);
    if (!copied)
        m_palette.reset();
    MonoMethod = source.MonoMethod;
    FullyOpaque = false;
}

// Out-of-range indexes and buffers without a palette read a value-initialised triple instead of
// failing.
TBGRTriple TImageBuffer::PaletteEntry(int index) const {
    if (!m_palette || index < 0 || index >= PaletteLength())
        return {};
    return m_palette[size_t(index)];
}

void TImageBuffer::PaletteEntry(int index, TBGRTriple value) {
    if (!m_palette || index < 0 || index >= PaletteLength())
        return;
    m_palette[size_t(index)] = value;
}

// PaletteColors becomes 256 first and takes the source's count only after a successful copy. If
// the source has no palette or allocation fails, it stays 256.
void TImageBuffer::CopyPaletteTo(TImageBuffer& destination) const {
    if (&destination == this)
        return;
    destination.PaletteColors = 256;
    if (!m_palette) {
        // A pf8p buffer keeps its palette storage: its pixels are indexes into it.
        if (destination.m_format != pf8p)
            destination.m_palette.reset();
        return;
    }
    if (!destination.m_palette) {
        destination.m_palette.reset(new (std::nothrow) TBGRTriple[256]);
        if (!destination.m_palette)
            return;
    }
    std::memcpy(destination.m_palette.get(), m_palette.get(), 256 * sizeof(TBGRTriple));
    destination.PaletteColors = PaletteColors;
}

// Made on first use as a pf8g buffer of the same size, filled with 255 (opaque), in the image's
// storage kind. Returns null for alpha buffers, empty images, or a failed allocation.
TImageBuffer* TImageBuffer::Alpha() {
    if (IsAlpha)
        return nullptr;
    if (!m_alpha) {
        auto alpha = std::make_unique<TImageBuffer>();
        alpha->IsAlpha = true;
        alpha->m_location = m_location == lkPlatformBitmap ? lkInMemory : m_location;
        if (IsEmpty() || !alpha->Allocate(m_width, m_height, pf8g))
            return nullptr;
        alpha->Fill(255);
        m_alpha = std::move(alpha);
    }
    return m_alpha.get();
}

// A null argument removes the alpha. The new buffer must be pf8g, non-empty and the same size. It
// is passed by value, so on a false return it is destroyed along with the call; its own nested
// alpha is dropped.
bool TImageBuffer::SetAlpha(std::unique_ptr<TImageBuffer> alpha) {
    if (!alpha) {
        m_alpha.reset();
        return true;
    }
    if (IsAlpha || alpha.get() == this || alpha->m_width != m_width ||
        alpha->m_height != m_height || alpha->m_format != pf8g || alpha->IsEmpty())
        return false;
    alpha->IsAlpha = true;
    alpha->m_alpha.reset();
    m_alpha = std::move(alpha);
    return true;
}

// Leaves this buffer without alpha; the caller owns the returned buffer, which may be null.
std::unique_ptr<TImageBuffer> TImageBuffer::TakeAlpha() {
    return std::move(m_alpha);
}

// Blending happens only for pf24RGB; every other format just loses its alpha. Each channel becomes
// bg + ((alpha * (px - bg)) >> 8). For example, px = 200, bg = 0 and alpha = 128 give 100. For px
// = 0, bg = 255 and alpha = 255, the result is 255 + (-65025 >> 8) = 255 - 255 = 0.
void TImageBuffer::DropAlpha(bool blend, TColor background) {
    if (IsAlpha || !m_alpha)
        return;
    if (blend && m_format == pf24RGB && !m_alpha->IsEmpty()) {
        // Background channels are ordered blue, green, red to match the stored pixel bytes.
        const int bg[3] = {ColorBlue(background), ColorGreen(background), ColorRed(background)};
        const int w = std::min(m_width, m_alpha->m_width);
        const int h = std::min(m_height, m_alpha->m_height);
        for (int y = 0; y < h; ++y) {
            uint8_t* px = RowPointer(y);
            const uint8_t* a = m_alpha->RowPointer(y);
            for (int x = 0; x < w; ++x, px += 3) {
                const int alpha = a[x];
                // Division by 256 rounding toward minus infinity: an arithmetic shift.
                for (int c = 0; c < 3; ++c)
                    px[c] = uint8_t(bg[c] + ((alpha * (int(px[c]) - bg[c])) >> 8));
            }
        }
    }
    m_alpha.reset();
}

// ---------------------------------------------------------------------------------------
// Filling and areas

void TImageBuffer::FillRect(int x1, int y1, int x2, int y2, double value, bool& isMaximum) {
    // The pattern is built before the empty check so isMaximum is always set. The rectangle is
    // inclusive and clipped to the buffer. FillRect never changes FullyOpaque itself.
    const FillPattern p = MakeFillPattern(m_format, value);
    isMaximum = p.isMaximum;
    if (IsEmpty())
        return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, m_width - 1);
    y2 = std::min(y2, m_height - 1);
    if (x1 > x2 || y1 > y2)
        return;

    // Whole bytes go through FillBits. Each row is filled separately, because 1-bit spans need not
    // start on a byte boundary.
    if (m_format == pf1g) {
        for (int y = y1; y <= y2; ++y)
            FillBits(RowPointer(y), x1, x2, p.bytes[0] != 0);
        return;
    }
    const int bpp = m_bitCount / 8;
    const int count = x2 - x1 + 1;
    // Only three bytes per pixel are written, so the fourth byte of each pf32RGBX pixel keeps its
    // old value.
    if (m_format == pf32RGBX) {
        for (int y = y1; y <= y2; ++y) {
            uint8_t* px = RowPointer(y) + size_t(x1) * 4;
            for (int x = 0; x < count; ++x, px += 4)
                std::memcpy(px, p.bytes, 3);
        }
        return;
    }
    // Build the span once, then copy it into every other row.
    uint8_t* first = RowPointer(y1) + size_t(x1) * size_t(bpp);
    const size_t spanBytes = size_t(count) * size_t(bpp);
    if (bpp == 1) {
        std::memset(first, p.bytes[0], spanBytes);
    } else {
        for (int x = 0; x < count; ++x)
            std::memcpy(first + size_t(x) * size_t(bpp), p.bytes, size_t(bpp));
    }
    for (int y = y1 + 1; y <= y2; ++y)
        std::memcpy(RowPointer(y) + size_t(x1) * size_t(bpp), first, spanBytes);
}

// The whole buffer now holds one value, so FullyOpaque is exactly whether that value is the
// maximum.
void TImageBuffer::Fill(double value) {
    if (IsEmpty())
        return;
    bool isMaximum = false;
    FillRect(0, 0, m_width - 1, m_height - 1, value, isMaximum);
    FullyOpaque = isMaximum;
}

// Only ever lowers FullyOpaque, and only when the clipped rectangle covers at least one pixel.
void TImageBuffer::FillArea(int x1, int y1, int x2, int y2, double value) {
    if (IsEmpty())
        return;
    bool isMaximum = false;
    FillRect(x1, y1, x2, y2, value, isMaximum);
    const bool touched = std::max(x1, 0) <= std::min(x2, m_width - 1) &&
                         std::max(y1, 0) <= std::min(y2, m_height - 1);
    if (touched && !isMaximum)
        FullyOpaque = false;
}

// Copies only pf1g to pf1g, pf1g to pf24RGB (white bits become 0xFF bytes), or between equal byte
// formats; any other pair does nothing. No palette is copied. Both rectangles are clipped in 64
// bits, so huge coordinates cannot overflow.
void TImageBuffer::CopyArea(TImageBuffer& destination, int srcX, int srcY, int dstX, int dstY,
                            int width, int height) const {
    if (IsEmpty() || destination.IsEmpty())
        return;
    const bool bitCopy = m_format == pf1g && destination.m_format == pf1g;
    const bool bitsToRGB = m_format == pf1g && destination.m_format == pf24RGB;
    const bool sameFormat = m_format == destination.m_format && m_format != pf1g;
    if (!bitCopy && !bitsToRGB && !sameFormat)
        return;

    int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, w = width, h = height;
    if (!ClipSpan(sx, dx, w, m_width, destination.m_width) ||
        !ClipSpan(sy, dy, h, m_height, destination.m_height))
        return;
    // Everything now lies inside both buffers, so it fits in int again.
    srcX = int(sx);
    srcY = int(sy);
    dstX = int(dx);
    dstY = int(dy);
    width = int(w);
    height = int(h);

    // Copying within one buffer goes through a scratch copy. The scratch buffer takes the source's
    // FullyOpaque so the second copy passes it on.
    if (&destination == this) {
        // Overlapping source and destination: go through a copy of the source rectangle.
        TImageBuffer scratch;
        if (!scratch.Allocate(width, height, m_format))
            return;
        CopyArea(scratch, srcX, srcY, 0, 0, width, height);
        scratch.FullyOpaque = FullyOpaque;
        scratch.CopyArea(destination, 0, 0, dstX, dstY, width, height);
        return;
    }

    for (int y = 0; y < height; ++y) {
        const uint8_t* src = RowPointer(srcY + y);
        uint8_t* dst = destination.RowPointer(dstY + y);
        if (bitCopy) {
            CopyBits(src, srcX, dst, dstX, width);
        } else if (bitsToRGB) {
            uint8_t* px = dst + size_t(dstX) * 3;
            for (int x = 0; x < width; ++x, px += 3)
                std::memset(px, GetBit(src, srcX + x) ? 0xFF : 0x00, 3);
        } else {
            const size_t bpp = size_t(m_bitCount / 8);
            std::memcpy(dst + size_t(dstX) * bpp, src + size_t(srcX) * bpp, size_t(width) * bpp);
        }
    }
    // The destination's flag is lowered only when the source is not fully opaque; it is never
    // raised.
    if (!FullyOpaque)
        destination.FullyOpaque = false;
}

// Lifts the inclusive rectangle into scratch, fills its old place with fillValue, then pastes it
// at the destination, clipped there by CopyArea. For example, x1 = -5 with dstX = 10 gives dx =
// 15, so column 0 lands at column 15.
void TImageBuffer::MoveArea(int x1, int y1, int x2, int y2, int dstX, int dstY, double fillValue) {
    if (IsEmpty())
        return;
    // Clip the rectangle to the buffer; its pixels keep their destination. 64 bits: the
    // corrections may carry a destination beyond the int range (it then copies nothing).
    int64_t dx = dstX, dy = dstY;
    if (x1 < 0) {
        dx -= x1;
        x1 = 0;
    }
    if (y1 < 0) {
        dy -= y1;
        y1 = 0;
    }
    x2 = std::min(x2, m_width - 1);
    y2 = std::min(y2, m_height - 1);
    if (x1 > x2 || y1 > y2)
        return;
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    TImageBuffer scratch;
    if (!scratch.Allocate(w, h, m_format))
        return;
    CopyArea(scratch, x1, y1, 0, 0, w, h);
    scratch.FullyOpaque = FullyOpaque;
    FillArea(x1, y1, x2, y2, fillValue);
    // Clamped values lie far outside the buffer, so ClipSpan finds nothing to copy instead of the
    // coordinate wrapping.
    auto toInt = [](int64_t v) {
        return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
    };
    scratch.CopyArea(*this, 0, 0, toInt(dx), toInt(dy), w, h);
}

// Keeps the top-left overlap of old and new sizes; the alpha is left untouched here. An empty
// buffer or a failed allocation returns false with the pixels unchanged.
bool TImageBuffer::Resize(int width, int height) {
    if (IsEmpty())
        return false;
    if (width == m_width && height == m_height)
        return true;
    TImageBuffer next;
    next.m_rowAlignment = m_rowAlignment;
    if (!next.Allocate(width, height, m_format))
        return false;
    // Copies the pixel bytes of the narrower width, not row padding, so different row lengths are
    // handled.
    const size_t bytes = PixelBytes(std::min(width, m_width), m_bitCount);
    const int rows = std::min(height, m_height);
    for (int r = 0; r < rows; ++r)
        std::memcpy(next.RowPointer(r), RowPointer(r), bytes);
    if (m_palette && next.m_palette)
        std::memcpy(next.m_palette.get(), m_palette.get(), 256 * sizeof(TBGRTriple));
    AdoptPixelsOf(next);
    FullyOpaque = false;
    return true;
}

// The alpha is resized to match, or dropped if that fails, so it never keeps a different size.
bool TImageBuffer::SetWidth(int width) {
    if (!Resize(width, m_height))
        return false;
    if (m_alpha && !m_alpha->Resize(m_width, m_height))
        m_alpha.reset();
    return true;
}

bool TImageBuffer::SetHeight(int height) {
    if (!Resize(m_width, height))
        return false;
    if (m_alpha && !m_alpha->Resize(m_width, m_height))
        m_alpha.reset();
    return true;
}

// An align value of 0 keeps the left or top edge, 1 centres (half the difference, rounded toward
// zero), and 2 keeps the right or bottom edge. For example, shrinking width 10 to 6 centred moves
// columns 2..7 to 0..5 before Resize cuts the rest.
void TImageBuffer::CanvasSteps(int width, int height, double fill, int hAlign, int vAlign) {
    if (IsEmpty() || width < 1 || height < 1)
        return;
    const int oldW = m_width, oldH = m_height;
    auto shiftFor = [](int align, int difference) {
        return align == 1 ? difference / 2 : align == 2 ? difference : 0;
    };
    // Shrinking shifts content before Resize so that the part cut off lies outside the kept
    // window.
    if (width < oldW) {
        const int shift = shiftFor(hAlign, oldW - width);
        if (shift)
            MoveArea(0, 0, oldW - 1, oldH - 1, -shift, 0, fill);
    }
    if (height < oldH) {
        const int shift = shiftFor(vAlign, oldH - height);
        if (shift)
            MoveArea(0, 0, oldW - 1, oldH - 1, 0, -shift, fill);
    }
    if (!Resize(width, height))
        return;
    bool isMaximum = false;
    // Growing fills the new strip, then moves the old columns. For example, from width 6 to 10
    // centred, columns 0..5 move to 2..7, and MoveArea fills the vacated columns 0..1 with fill.
    if (width > oldW) {
        FillRect(oldW, 0, width - 1, height - 1, fill, isMaximum);
        const int shift = shiftFor(hAlign, width - oldW);
        if (shift)
            MoveArea(0, 0, oldW - 1, height - 1, shift, 0, fill);
    }
    if (height > oldH) {
        FillRect(0, oldH, width - 1, height - 1, fill, isMaximum);
        const int shift = shiftFor(vAlign, height - oldH);
        if (shift)
            MoveArea(0, 0, width - 1, oldH - 1, 0, shift, fill);
    }
}

void TImageBuffer::SetCanvasSize(int width, int height, double fill, int alphaFill, int hAlign,
                                 int vAlign) {
    // The alpha follows the same steps with alphaFill as its fill value.
    CanvasSteps(width, height, fill, hAlign, vAlign);
    if (m_alpha) {
        m_alpha->CanvasSteps(width, height, alphaFill, hAlign, vAlign);
        // Only when memory ran out half way can the two differ; never keep a stale alpha.
        if (m_alpha->m_width != m_width || m_alpha->m_height != m_height)
            m_alpha.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Masks

void TImageBuffer::CopyFromPixelMask(const TPixelMask* mask) {
    // A null mask means fully opaque. On an empty buffer the Fill does nothing. Masks with other
    // depths or no pixels leave the buffer unchanged.
    if (!mask) {
        Fill(255);
        return;
    }
    const int bits = mask->BitsPerPixel();
    if ((bits != 1 && bits != 8) || mask->Width() < 1 || mask->Height() < 1)
        return;
    // An alpha buffer stays pf8g: a 1-bit mask becomes 0 and 255 there.
    const bool expand = bits == 1 && IsAlpha;
    const TPixelFormatKind format = bits == 1 && !expand ? pf1g : pf8g;
    if (!Allocate(mask->Width(), mask->Height(), format))
        return;
    for (int r = 0; r < m_height; ++r) {
        const uint8_t* src = mask->RowPointer(r);
        uint8_t* dst = RowPointer(r);
        if (expand) {
            for (int x = 0; x < m_width; ++x)
                dst[x] = GetBit(src, x) ? 255 : 0;
        } else {
            // Mask rows are padded to 32 bits while buffer rows follow m_rowAlignment, so only the
            // shorter length is copied. Row indexes match on both sides because each side maps its
            // own storage order.
            std::memcpy(dst, src, size_t(std::min(m_rowLen, mask->RowLen())));
        }
    }
    FullyOpaque = false;
}

// pf1g and pf8g are copied bit for bit. pf24RGB becomes an 8-bit mask of GrayOf divided by 4. Any
// other format leaves the mask as it was.
void TImageBuffer::CopyToPixelMask(TPixelMask& mask) const {
    if (IsEmpty())
        return;
    if (m_format == pf1g || m_format == pf8g) {
        if (!mask.Allocate(m_width, m_height, m_bitCount))
            return;
        const size_t bytes = PixelBytes(m_width, m_bitCount);
        for (int r = 0; r < m_height; ++r)
            std::memcpy(mask.RowPointer(r), RowPointer(r), bytes);
    } else if (m_format == pf24RGB) {
        if (!mask.Allocate(m_width, m_height, 8))
            return;
        for (int r = 0; r < m_height; ++r) {
            const uint8_t* px = RowPointer(r);
            uint8_t* dst = mask.RowPointer(r);
            for (int x = 0; x < m_width; ++x, px += 3)
                dst[x] = uint8_t(GrayOf(px[2], px[1], px[0]) >> 2);
        }
    } else {
        return;
    }
    // The raw copies bypass SetPixel, so the box is rebuilt from the pixels.
    mask.RecomputeBox();
}

// ---------------------------------------------------------------------------------------
// Pixels

TBGRTriple TImageBuffer::PixelAsRGB(int x, int y) const {
    // Coordinates outside the buffer give a value-initialised triple. pf32f maps 0..1 to 0..255 by
    // truncation: for example, 0.5 gives 127, and NaN gives 0.
    if (IsEmpty() || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return {};
    const uint8_t* row = RowPointer(y);
    auto grey = [](uint8_t v) { return TBGRTriple{v, v, v}; };
    switch (m_format) {
        case pfNoFormat:
            return {};
        case pf1g:
            return grey(GetBit(row, x) ? 255 : 0);
        case pf8p:
            return PaletteEntry(row[x]);
        case pf8g:
            return grey(row[x]);
        case pfGray16:
            return grey(row[size_t(x) * 2 + 1]);  // high byte of the little-endian word
        case pf24RGB:
        case pf32RGBX: {
            const uint8_t* px = row + size_t(x) * size_t(m_bitCount / 8);
            return {px[0], px[1], px[2]};
        }
        case pf32f: {
            float v;
            std::memcpy(&v, row + size_t(x) * 4, 4);
            const double scaled = std::trunc(double(v) * 255.0);
            return grey(uint8_t(std::isnan(scaled) ? 0.0 : std::clamp(scaled, 0.0, 255.0)));
        }
        case pfCMYK: {
            const uint8_t* px = row + size_t(x) * 4;
            return CMYKToRGB(px[0], px[1], px[2], px[3]);
        }
        case pfRGB48: {
            const uint8_t* px = row + size_t(x) * 6;
            return {px[5], px[3], px[1]};  // high bytes of blue, green, red
        }
        case pfCIELab: {
            const uint8_t* px = row + size_t(x) * 3;
            return CIELabToRGB(px[0], int8_t(px[1]), int8_t(px[2]));
        }
    }
    return {};
}

// The raw accessors check neither coordinates nor format; callers must pass an in-range pixel of
// the matching depth.
uint8_t TImageBuffer::GetPixel8(int x, int y) const {
    return RowPointer(y)[x];
}

void TImageBuffer::SetPixel8(int x, int y, uint8_t value) {
    RowPointer(y)[x] = value;
    // Any value but 255 clears FullyOpaque; writing 255 never sets it.
    if (value != 255)
        FullyOpaque = false;
}

uint16_t TImageBuffer::GetPixel16(int x, int y) const {
    const uint8_t* p = RowPointer(y) + size_t(x) * 2;
    return uint16_t(p[0] | (p[1] << 8));
}

void TImageBuffer::SetPixel16(int x, int y, uint16_t value) {
    uint8_t* p = RowPointer(y) + size_t(x) * 2;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    if (value != 65535)
        FullyOpaque = false;
}

float TImageBuffer::GetPixelFloat(int x, int y) const {
    float v;
    std::memcpy(&v, RowPointer(y) + size_t(x) * 4, 4);
    return v;
}

void TImageBuffer::SetPixelFloat(int x, int y, float value) {
    std::memcpy(RowPointer(y) + size_t(x) * 4, &value, 4);
    // Written as !(value >= 1.0f) so that NaN also clears the flag; values above 1.0 do not.
    if (!(value >= 1.0f))
        FullyOpaque = false;
}

TBGRTriple TImageBuffer::GetPixel24(int x, int y) const {
    // The stride comes from m_bitCount, so the same code reads pf24RGB (3 bytes) and pf32RGBX (4
    // bytes) pixels.
    const uint8_t* p = RowPointer(y) + size_t(x) * size_t(m_bitCount / 8);
    return {p[0], p[1], p[2]};
}

void TImageBuffer::SetPixel24(int x, int y, TBGRTriple value) {
    uint8_t* p = RowPointer(y) + size_t(x) * size_t(m_bitCount / 8);
    p[0] = value.rgbtBlue;
    p[1] = value.rgbtGreen;
    p[2] = value.rgbtRed;
    if (!(value == TBGRTriple{255, 255, 255}))
        FullyOpaque = false;
}

TRGB48Pixel TImageBuffer::GetPixel48(int x, int y) const {
    const uint8_t* p = RowPointer(y) + size_t(x) * 6;
    // Each channel is a little-endian word, red first, as MakeFillPattern stores it.
    return {uint16_t(p[0] | (p[1] << 8)), uint16_t(p[2] | (p[3] << 8)),
            uint16_t(p[4] | (p[5] << 8))};
}

void TImageBuffer::SetPixel48(int x, int y, TRGB48Pixel value) {
    uint8_t* p = RowPointer(y) + size_t(x) * 6;
    const uint16_t words[3] = {value.r, value.g, value.b};
    for (int i = 0; i < 3; ++i) {
        p[2 * i] = uint8_t(words[i]);
        p[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    if (!(value == TRGB48Pixel{65535, 65535, 65535}))
        FullyOpaque = false;
}

bool TImageBuffer::GetPixel1(int x, int y) const {
    return GetBit(RowPointer(y), x);
}

void TImageBuffer::SetPixel1(int x, int y, bool white) {
    PutBit(RowPointer(y), x, white);
    if (!white)
        FullyOpaque = false;
}

// True only when every pixel byte, row padding excluded, is 0xFF. A buffer with no rows comes out
// true because the loop never runs.
void TImageBuffer::RecheckOpaque() {
    const size_t bytes = PixelBytes(m_width, m_bitCount);
    for (int r = 0; r < m_height; ++r) {
        const uint8_t* row = RowPointer(r);
        if (std::any_of(row, row + bytes, [](uint8_t b) { return b != 255; })) {
            FullyOpaque = false;
            return;
        }
    }
    FullyOpaque = true;
}

// pf8p checks all 256 palette entries, used or not. pfRGB48 compares whole 16-bit words byte by
// byte. Every other format, including an empty buffer, reports true without looking at the pixels.
bool TImageBuffer::IsGrayScale() const {
    if (IsEmpty())
        return true;
    auto grey = [](uint8_t b, uint8_t g, uint8_t r) { return b == g && g == r; };
    switch (m_format) {
        case pf8p:
            if (!m_palette)
                return true;
            for (int i = 0; i < 256; ++i)
                if (!grey(m_palette[i].rgbtBlue, m_palette[i].rgbtGreen, m_palette[i].rgbtRed))
                    return false;
            return true;
        case pf24RGB:
        case pf32RGBX: {
            const size_t bpp = size_t(m_bitCount / 8);
            for (int r = 0; r < m_height; ++r) {
                const uint8_t* px = RowPointer(r);
                for (int x = 0; x < m_width; ++x, px += bpp)
                    if (!grey(px[0], px[1], px[2]))
                        return false;
            }
            return true;
        }
        case pfRGB48:
            for (int r = 0; r < m_height; ++r) {
                const uint8_t* px = RowPointer(r);
                for (int x = 0; x < m_width; ++x, px += 6)
                    if (std::memcmp(px, px + 2, 2) != 0 || std::memcmp(px, px + 4, 2) != 0)
                        return false;
            }
            return true;
        default:
            return true;
    }
}

// ---------------------------------------------------------------------------------------
// Flips and turns

void TImageBuffer::FlipPixels(TFlipDirection direction) {
    if (IsEmpty())
        return;
    // One row of scratch: vertical flips use it to swap rows, and 1-bit horizontal flips keep the
    // unflipped row in it.
    std::vector<uint8_t> scratch(static_cast<size_t>(m_rowLen));
    if (direction == fdVertical) {
        // Swaps whole rows, padding included; with an odd height the middle row stays where it is.
        for (int top = 0, bottom = m_height - 1; top < bottom; ++top, --bottom) {
            uint8_t* a = RowPointer(top);
            uint8_t* b = RowPointer(bottom);
            std::memcpy(scratch.data(), a, size_t(m_rowLen));
            std::memcpy(a, b, size_t(m_rowLen));
            std::memcpy(b, scratch.data(), size_t(m_rowLen));
        }
        return;
    }
    const int w = m_width;
    if (m_format == pf1g) {
        // Bit by bit; the padding bits of the last byte stay at the end.
        for (int r = 0; r < m_height; ++r) {
            uint8_t* row = RowPointer(r);
            std::memcpy(scratch.data(), row, size_t(m_rowLen));
            for (int x = 0; x < w; ++x)
                PutBit(row, x, GetBit(scratch.data(), w - 1 - x));
        }
        return;
    }
    for (int r = 0; r < m_height; ++r) {
        uint8_t* row = RowPointer(r);
        // Dispatches on bytes per pixel; a size without a case is left unflipped.
        switch (m_bitCount / 8) {
            case 1:
                std::reverse(row, row + w);
                break;
            case 2:
                ReversePixels<2>(row, w);
                break;
            case 3:
                ReversePixels<3>(row, w);
                break;
            case 4:
                ReversePixels<4>(row, w);
                break;
            case 6:
                ReversePixels<6>(row, w);
                break;
            default:
                break;
        }
    }
}

// The alpha is flipped the same way so the two stay aligned.
void TImageBuffer::Flip(TFlipDirection direction) {
    FlipPixels(direction);
    if (m_alpha)
        m_alpha->FlipPixels(direction);
}

// The new buffer is h × w. For a clockwise turn, destination (X, Y) takes source row h-1-X at
// column Y. For a 3 × 2 source, destination (0, 0) takes the bottom-left source pixel. On failure
// the buffer is unchanged and false is returned; an empty buffer counts as done.
bool TImageBuffer::TurnPixels(Turn turn) {
    if (IsEmpty())
        return true;
    const int w = m_width, h = m_height;
    TImageBuffer next;
    next.m_rowAlignment = m_rowAlignment;
    if (!next.Allocate(h, w, m_format))
        return false;
    // Destination (X, Y) reads source column sx (fixed per destination row) at row sy:
    // sx = Y or W-1-Y, sy = X or H-1-X, depending on the turn.
    const bool mirrorRows = turn == Turn::Cw || turn == Turn::Transverse;
    const bool mirrorCols = turn == Turn::Ccw || turn == Turn::Transverse;
    // Source rows are listed in destination column order, so row mirroring costs nothing inside
    // the copy loops.
    std::vector<const uint8_t*> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        rows[size_t(mirrorRows ? h - 1 - y : y)] = RowPointer(y);
    const size_t bpp = size_t(m_bitCount / 8);
    for (int Y = 0; m_format == pf1g && Y < w; ++Y) {
        uint8_t* dst = next.RowPointer(Y);
        const int sx = mirrorCols ? w - 1 - Y : Y;
        // The row is zeroed first, so padding and black pixels need no writes and only white bits
        // are set.
        std::memset(dst, 0, size_t(next.m_rowLen));
        for (int X = 0; X < h; ++X)
            if (GetBit(rows[size_t(X)], sx))
                PutBit(dst, X, true);
    }
    if (m_format != pf1g) {
        switch (bpp) {
            case 1:
                TurnTiles<1>(rows, next, w, mirrorCols);
                break;
            case 2:
                TurnTiles<2>(rows, next, w, mirrorCols);
                break;
            case 3:
                TurnTiles<3>(rows, next, w, mirrorCols);
                break;
            case 4:
                TurnTiles<4>(rows, next, w, mirrorCols);
                break;
            case 6:
                TurnTiles<6>(rows, next, w, mirrorCols);
                break;
            // A pixel size without a TurnTiles case cannot be turned, so false is returned and the
            // buffer is left as it was.
            default:
                return false;
        }
    }
    if (m_palette && next.m_palette)
        std::memcpy(next.m_palette.get(), m_palette.get(), 256 * sizeof(TBGRTriple));
    AdoptPixelsOf(next);  // FullyOpaque stays: the samples are the same
    return true;
}

// The alpha is turned too, and dropped if its own turn fails, so a turned image never carries an
// unturned alpha.
void TImageBuffer::ApplyTurn(Turn turn) {
    if (!TurnPixels(turn))
        return;
    if (m_alpha && !m_alpha->TurnPixels(turn))
        m_alpha.reset();
}

// Only +90 (counter-clockwise) and -90 (clockwise) are acted on; every other angle, 180 included,
// changes nothing.
void TImageBuffer::Rotate(int degrees) {
    if (degrees == 90)
        ApplyTurn(Turn::Ccw);
    else if (degrees == -90)
        ApplyTurn(Turn::Cw);
}

// Values 2..8 each map to one flip, two flips or a turn. Case 3 combines a vertical and a
// horizontal flip, which amounts to a half turn. Every other value, 1 included, leaves the image
// as it is.
void TImageBuffer::ApplyOrientation(int orientation) {
    switch (orientation) {
        case 2:
            Flip(fdHorizontal);
            break;
        case 3:
            Flip(fdVertical);
            Flip(fdHorizontal);
            break;
        case 4:
            Flip(fdVertical);
            break;
        case 5:
            ApplyTurn(Turn::Transpose);
            break;
        case 6:
            ApplyTurn(Turn::Cw);
            break;
        case 7:
            ApplyTurn(Turn::Transverse);
            break;
        case 8:
            ApplyTurn(Turn::Ccw);
            break;
        default:
            break;
    }
}

}  // namespace morvane
