#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "byteorder.h"
#include "codecs/bmp/bmpcodec.h"
#include "codecs/png/pngcodec.h"
#include "icocodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
constexpr int kMaxSizes = 16;
// Above this the header's size is not believed over the directory's (a bitmap that
// large in an icon is a forged header, not an image).
constexpr int64_t kHeaderSizeLimit = 2048;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// One 16-byte directory entry.
struct IcoEntry {
    uint8_t Width = 0, Height = 0, ColorCount = 0;
    uint16_t BitCount = 0;
    uint32_t Offset = 0;

    explicit IcoEntry(const uint8_t* e)
        : Width(e[0]), Height(e[1]), ColorCount(e[2]), BitCount(Le16(e + 6)),
          Offset(Le32(e + 12)) {}
    bool HasSize() const { return Width != 0 && Height != 0; }
};

// The depth a colour count stands for: the position of its only set bit, or one past its
// highest (16 colours: 4 bits; 255: 8).
int BitsOfColorCount(uint32_t count) {
    if (count == 0)
        return 0;
    return std::has_single_bit(count) ? std::countr_zero(count) : std::bit_width(count);
}

// Where the fields of a bitmap info header lie: the 12-byte core header holds 16-bit
// sizes, the others 32-bit ones.
struct InfoFields {
    bool Core = false;
    int64_t Width = 0, Height = 0;
    int Bits = 0;
};

bool ParseInfo(const std::vector<uint8_t>& data, InfoFields& info) {
    if (data.size() < 16)
        return false;
    const uint32_t size = Le32(data.data());
    if (size == 12) {
        info.Core = true;
        info.Width = Le16(&data[4]);
        info.Height = Le16(&data[6]);
        info.Bits = Le16(&data[10]);
        return true;
    }
    if (size < 16)
        return false;
    info.Width = int32_t(Le32(&data[4]));
    info.Height = int32_t(Le32(&data[8]));
    info.Bits = Le16(&data[14]);
    return true;
}

void PatchInfo(std::vector<uint8_t>& data, const InfoFields& info, int32_t width,
               int32_t height, int bits) {
    // The stored height counts the image and its mask; its sign is the row order.
    const int64_t stored = int64_t(height) * 2 * (info.Height < 0 ? -1 : 1);
    if (info.Core) {
        PutLe16(&data[4], uint32_t(width));
        PutLe16(&data[6], uint32_t(stored));
        PutLe16(&data[10], uint32_t(bits));
    } else {
        PutLe32(&data[4], uint32_t(width));
        PutLe32(&data[8], uint32_t(int32_t(stored)));
        PutLe16(&data[14], uint32_t(bits));
    }
}

// The AND mask rows after the colour rows: 1 bit per pixel, 1 = transparent, each row
// padded to 32 bits, in the colour rows' order. Rows the data does not hold are opaque.
class AndMask {
  public:
    AndMask(const uint8_t* data, size_t size, int width, int height, bool topDown)
        : m_data(data), m_size(size), m_height(height), m_topDown(topDown),
          m_rowSize((size_t(width) + 31) / 32 * 4) {}

    bool Complete() const { return m_rowSize * size_t(m_height) <= m_size; }
    // Whether pixel (x, y) of the image (row 0 at the top) is transparent.
    bool Transparent(int x, int y) const {
        const size_t k = size_t(m_topDown ? y : m_height - 1 - y);
        const size_t at = k * m_rowSize + size_t(x) / 8;
        return at < m_size && (m_data[at] >> (7 - x % 8) & 1) != 0;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    int m_height;
    bool m_topDown;
    size_t m_rowSize;
};

// An 8-bit mask of the image filled with 255, or nullptr when not wanted or when memory
// is short (the image then loads without alpha).
std::unique_ptr<TPixelMask> OpaqueMask(int width, int height, bool wanted) {
    if (!wanted)
        return nullptr;
    auto mask = std::make_unique<TPixelMask>();
    if (!mask->Allocate(width, height, 8))
        return nullptr;
    mask->Fill(255);
    return mask;
}

// Hands a mask over when something in it is transparent.
void KeepIfTransparent(std::unique_ptr<TPixelMask> mask, std::unique_ptr<TPixelMask>& out) {
    if (!mask)
        return;
    for (int y = 0; y < mask->Height(); ++y) {
        const uint8_t* row = mask->RowPointer(y);
        if (std::any_of(row, row + mask->Width(), [](uint8_t a) { return a != 255; })) {
            mask->FullyOpaque = false;
            mask->RecomputeBox();
            out = std::move(mask);
            return;
        }
    }
}

// The AND mask over a decoded bitmap entry.
void ApplyAndMask(TImageBuffer& bitmap, const AndMask& andMask, const TImageParams& params,
                  int bits, bool noAlpha, std::unique_ptr<TPixelMask>& alphaMask) {
    const int width = bitmap.Width(), height = bitmap.Height();
    auto mask = OpaqueMask(width, height, !noAlpha);
    const TBGRTriple background = params.IcoBackground;
    // A 1-bit image has no room for a colour: the background decides black or white,
    // and a colour bit of 1 over a transparent pixel inverts it (the screen-inverting
    // pixels of monochrome icons).
    const bool whiteBackground = background == TBGRTriple{255, 255, 255};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bitmap.RowPointer(y);
        uint8_t* alphaRow = mask ? mask->RowPointer(y) : nullptr;
        for (int x = 0; x < width; ++x) {
            if (!andMask.Transparent(x, y))
                continue;
            if (alphaRow)
                alphaRow[x] = 0;
            if (bits == 1) {
                const bool bit = (row[x / 8] >> (7 - x % 8) & 1) != 0;
                const bool white = whiteBackground != bit;
                const uint8_t flag = uint8_t(0x80 >> (x % 8));
                row[x / 8] = white ? uint8_t(row[x / 8] | flag) : uint8_t(row[x / 8] & ~flag);
            } else {
                std::memcpy(row + size_t(x) * 3, &background, 3);
            }
        }
    }
    KeepIfTransparent(std::move(mask), alphaMask);
}

// Every fourth byte of the 32-bit pixel rows is 0 (alpha nobody wrote).
bool AlphaBytesAllZero(const uint8_t* pixels, size_t size) {
    for (size_t i = 3; i < size; i += 4) {
        if (pixels[i] != 0)
            return false;
    }
    return true;
}

// Reads a PNG entry through the PNG reader, over the entry's bytes alone.
void ReadPngEntry(const std::vector<uint8_t>& data, TImageBuffer& bitmap, TImageParams& params,
                  bool paramsOnly, TProgressRec& progress) {
    TMemoryStream entry(data.data(), data.size());
    ReadPngStream(entry, bitmap, params, paramsOnly, progress);
}

void ReadIcon(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool noAlpha,
              std::unique_ptr<TPixelMask>& alphaMask, TProgressRec& progress,
              bool paramsOnly) {
    const int64_t start = stream.Position();
    uint8_t header[kHeaderSize];
    if (!stream.ReadExact(header, sizeof header)) {
        progress.Abort();
        return;
    }
    if (header[0] == 'B' && header[1] == 'M') {
        stream.Seek(start);
        const int64_t size = std::min<int64_t>(stream.Size() - start, INT32_MAX);
        ReadBmpStream(stream, bitmap, int32_t(size), noAlpha, alphaMask, paramsOnly, progress,
                      params);
        return;
    }
    const int count = Le16(header + 4);
    if (count == 0) {
        progress.Abort();  // no image at all: nothing to call loaded
        return;
    }
    if (params.IcoImageIndex < 0 || params.IcoImageIndex >= count)
        return;

    // The directory as far as the file holds it (a count of 65535 may name entries that
    // are not there).
    const int64_t available = std::max<int64_t>(stream.Remaining(), 0);
    const int present = int(std::min<int64_t>(count, available / int64_t(kEntrySize)));
    if (present == 0) {
        progress.Abort();
        return;
    }
    std::vector<uint8_t> directory(size_t(present) * kEntrySize);
    if (!stream.ReadExact(directory.data(), directory.size())) {
        progress.Abort();
        return;
    }

    params.IcoSizes.fill({});
    for (int i = 0; i < std::min(present, kMaxSizes); ++i) {
        const IcoEntry e(&directory[size_t(i) * kEntrySize]);
        if (!e.HasSize())
            continue;
        params.IcoSizes[size_t(i)] = {e.Width, e.Height};
        int bits = e.BitCount != 0 ? e.BitCount : BitsOfColorCount(e.ColorCount);
        params.IcoBitCounts[size_t(i)] = e.BitCount == 0 && e.ColorCount == 0 ? 24 : bits;
    }

    int chosen = present - 1;
    for (int i = 0; i < present; ++i) {
        if (i == params.IcoImageIndex && IcoEntry(&directory[size_t(i) * kEntrySize]).HasSize()) {
            chosen = i;
            break;
        }
    }
    const IcoEntry entry(&directory[size_t(chosen) * kEntrySize]);

    // The entry's bytes, from its offset to the end of the file: its size field is not
    // trusted, and a mask may run past it.
    const int64_t offset = start + int64_t(entry.Offset);
    if (int64_t(entry.Offset) < int64_t(kHeaderSize) || offset >= stream.Size()) {
        progress.Abort();
        return;
    }
    std::vector<uint8_t> data(size_t(stream.Size() - offset));
    stream.Seek(offset);
    data.resize(stream.Read(data.data(), data.size()));

    // Every PNG-compressed image (256 x 256 entries above all) goes to the PNG reader.
    if (data.size() >= sizeof kPngSignature &&
        std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0) {
        const bool native = params.IsNativePixelFormat;
        params.IsNativePixelFormat = false;
        ReadPngEntry(data, bitmap, params, paramsOnly, progress);
        params.IsNativePixelFormat = native;
        return;
    }

    InfoFields info;
    if (!ParseInfo(data, info)) {
        progress.Abort();
        return;
    }
    int bits = info.Bits != 0 ? info.Bits : entry.BitCount != 0 ? entry.BitCount
                                                               : BitsOfColorCount(entry.ColorCount);
    if (bits == 0) {
        progress.Abort();
        return;
    }
    // The size: the directory's, where its bytes are not 0, unless the bitmap header
    // (when of a believable size) says otherwise; the pixels are laid out by the latter.
    const int64_t headerWidth = info.Width, headerHeight = std::abs(info.Height) / 2;
    int64_t width = entry.Width != 0 ? entry.Width : headerWidth;
    int64_t height = entry.Height != 0 ? entry.Height : headerHeight;
    if (headerWidth != 0 && headerHeight != 0 && (width != headerWidth || height != headerHeight) &&
        headerWidth < kHeaderSizeLimit && std::abs(info.Height) < kHeaderSizeLimit) {
        width = headerWidth;
        height = headerHeight;
    }
    if (width < 0 || width > INT32_MAX / 2 || height > INT32_MAX / 2 ||
        (info.Core && (width > 0xFFFF || height * 2 > 0xFFFF))) {
        progress.Abort();
        return;
    }
    PatchInfo(data, info, int32_t(width), int32_t(height), bits);

    // The bitmap reader decodes the colour image; the frame makes pf24RGB of palette
    // images here whatever the native setting.
    TMemoryStream dib(data.data(), data.size());
    BmpDibSource source;
    source.HalveHeight = true;
    std::unique_ptr<TPixelMask> bmpAlpha;
    const bool native = params.IsNativePixelFormat;
    params.IsNativePixelFormat = false;
    const BmpDibLayout layout =
        ReadBmpDib(dib, source, bitmap, noAlpha, bmpAlpha, paramsOnly, progress, params);
    params.IsNativePixelFormat = native;
    if (bits > 8) {
        params.BitsPerSample = 8;
        params.SamplesPerPixel = bits == 32 ? 4 : 3;
    }
    if (paramsOnly || progress.IsAborting() || bitmap.IsEmpty())
        return;

    const size_t pixelsEnd = size_t(std::clamp<int64_t>(layout.PixelsEnd, 0, int64_t(data.size())));
    const AndMask andMask(data.data() + pixelsEnd, data.size() - pixelsEnd, bitmap.Width(),
                          bitmap.Height(), layout.TopDown);
    if (layout.BitsPerPixel != 32) {
        ApplyAndMask(bitmap, andMask, params, layout.BitsPerPixel, noAlpha, alphaMask);
        return;
    }
    // 32 bits: the fourth bytes are the alpha; where nobody wrote them (all 0), the AND
    // mask, when the file holds all of it.
    if (bmpAlpha) {
        alphaMask = std::move(bmpAlpha);
        return;
    }
    const size_t pixelBytes = size_t(bitmap.Width()) * 4 * size_t(bitmap.Height());
    if (noAlpha || pixelBytes > pixelsEnd || !andMask.Complete() ||
        !AlphaBytesAllZero(data.data() + pixelsEnd - pixelBytes, pixelBytes))
        return;
    auto mask = OpaqueMask(bitmap.Width(), bitmap.Height(), true);
    if (!mask)
        return;
    for (int y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = mask->RowPointer(y);
        for (int x = 0; x < bitmap.Width(); ++x)
            row[x] = andMask.Transparent(x, y) ? 0 : 255;
    }
    KeepIfTransparent(std::move(mask), alphaMask);
}

}  // namespace

void ReadIcoStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool noAlpha,
                   std::unique_ptr<TPixelMask>& alphaMask, TProgressRec& progress,
                   bool paramsOnly) {
    try {
        ReadIcon(stream, bitmap, params, noAlpha, alphaMask, progress, paramsOnly);
    } catch (const EStreamError&) {
        progress.Abort();
        alphaMask.reset();
    } catch (const std::bad_alloc&) {
        progress.Abort();
        alphaMask.reset();
    }
}

void ReadIcoCodec(TReadContext& context) {
    ReadIcoStream(context.Stream, context.Bitmap, context.Params, false, context.AlphaMask,
                  context.Progress, context.ParamsOnly);
}

}  // namespace morvane
