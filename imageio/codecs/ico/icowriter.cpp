/*
 * Saves one bitmap as an icon of up to 16 resampled images. Write puts out the 6-byte header and a
 * zeroed directory first, then each image through WriteImage. WriteImage records size, stored
 * depth, byte count and offset in a WrittenImage, with the offset measured from where the icon
 * starts. Once all images are out, Write seeks back, fills in the directory and returns to the
 * end. Each image is a 40-byte bitmap info header, a palette at 1, 4 and 8 bits, colour rows
 * bottom-up and a 1-bit mask; any failed step sets Aborting and stops the save with the directory
 * still zeroed.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "byteorder.h"
#include "icocodec.h"
#include "imagebuffer.h"
#include "imageproc.h"
#include "ioframe.h"
#include "quantizer.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;
// Size of the bitmap info header each image starts with.
constexpr size_t kInfoSize = 40;
// Entries beyond this count are never written, whatever the spans hold.
constexpr size_t kMaxImages = 16;

// Resolution fields as the BMP writer stores them: round(dpi / 2.54 * 100), clamped to
// the signed field.
uint32_t PixelsPerMetre(int32_t dpi) {
    // 96 dpi gives 96 / 2.54 * 100 = 3779.5..., stored as 3780.
    const double ppm = std::nearbyint(dpi / 2.54 * 100);
    return uint32_t(int32_t(std::clamp(ppm, double(INT32_MIN), double(INT32_MAX))));
}

// One row padded to a multiple of 4 bytes: width 10 takes 8 bytes at 4 bits and 4 bytes at 1 bit.
size_t RowBytes(int width, int bits) {
    return (size_t(width) * size_t(bits) + 31) / 32 * 4;
}

// (samples, bits) of one image from its requested bit count.
struct Depth {
    int Samples = 1;
    int Bits = 8;
    // What the file stores per pixel: 1, 4, 8, 24 or 32.
    int StoredBits() const {
        if (Samples == 3 && Bits == 8)
            return 24;
        if (Samples == 4 && Bits == 8)
            return 32;
        if (Samples == 1 && (Bits == 1 || Bits == 4))
            return Bits;
        // Every other pair, such as 1 x 8 or 2 x 8, is stored as 8 bits.
        return 8;
    }
};

// 24 and any unlisted count fall to 3 x 8 bits; 0 takes the params as they stand, which Write sets
// to 1 x 1 for a source that is not pf24RGB.
Depth DepthOf(int32_t bitCount, const TImageParams& params) {
    switch (bitCount) {
        case 8:
            return {1, 8};
        case 32:
            return {4, 8};
        case 4:
            return {1, 4};
        case 1:
            return {1, 1};
        case 0:
            return {params.SamplesPerPixel, params.BitsPerSample};
        default:
            return {3, 8};
    }
}

// What the directory says of one image.
struct WrittenImage {
    TIcoSize Size;
    int StoredBits = 0;
    // Length of the image's data, from its info header through its mask.
    uint32_t Bytes = 0;
    // Measured from the icon's start in the stream, not from the stream's start.
    uint32_t Offset = 0;
};

// The palette of a 4- or 8-bit image and each pixel's index: entry 0 is black and
// belongs to every pixel that is not fully opaque; the quantizer's colours follow it.
void Quantize(const TImageBuffer& image, int colours, std::vector<TBGRTriple>& palette,
              std::vector<uint8_t>& indices) {
    // One slot more than the quantizer's colours: 15 gives 16 entries, 255 gives 256.
    palette.assign(size_t(colours) + 1, TBGRTriple{});
    TBGRTriple built[256] = {};
    TColorQuantizer quantizer(image, built, 0, colours);
    // At least 1, so the clamp below has a valid range even when the quantizer reports no colours.
    const int produced = std::max(quantizer.ColorCount(), 1);
    std::copy(built, built + colours, palette.begin() + 1);
    const TImageBuffer* alpha = image.AlphaIfAny();
    indices.resize(size_t(image.Width()) * size_t(image.Height()));
    for (int y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.RowPointer(y);
        const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        uint8_t* out = indices.data() + size_t(y) * size_t(image.Width());
        for (int x = 0; x < image.Width(); ++x) {
            // Any alpha under 255 takes index 0, whatever the pixel's colour.
            if (a && a[x] < 255) {
                out[x] = 0;
                continue;
            }
            const uint8_t* p = row + size_t(x) * 3;
            const int index = quantizer.ColorIndex(p[2] << 16 | p[1] << 8 | p[0]);
            // Shifted past the reserved entry: quantizer index 0 is stored as 1, so opaque pixels
            // use 1..produced.
            out[x] = uint8_t(std::clamp(index, 0, produced - 1) + 1);
        }
    }
}

class IcoWriter {
  public:
    IcoWriter(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
              TProgressRec& progress)
        : m_stream(stream), m_bitmap(bitmap), m_params(params), m_progress(progress) {}

    void Write(std::span<const int32_t> bitCounts, std::span<const TIcoSize> sizes);

  private:
    // Writes nothing once Aborting is set, so a cancel between images stops the remaining writes.
    bool Put(const std::vector<uint8_t>& bytes) {
        if (m_progress.IsAborting())
            return false;
        if (m_stream.WriteExact(bytes.data(), bytes.size()))
            return true;
        m_progress.Abort();
        return false;
    }
    // One image: the resampled copy, then header, palette, colour rows and mask rows.
    bool WriteImage(int32_t bitCount, TIcoSize size, WrittenImage& written);
    std::vector<uint8_t> InfoHeader(const TImageBuffer& image, int bits) const;

    TStream& m_stream;
    TImageBuffer& m_bitmap;
    TImageParams& m_params;
    TProgressRec& m_progress;
    // Position of the icon's header; image offsets and the directory seek are relative to it.
    int64_t m_start = 0;
};

void IcoWriter::Write(std::span<const int32_t> bitCounts, std::span<const TIcoSize> sizes) {
    // The shorter span and 16 bound the count: five sizes with three bit counts write three
    // images.
    const size_t count = std::min({sizes.size(), bitCounts.size(), kMaxImages});
    m_start = m_stream.Position();
    std::vector<uint8_t> header(kHeaderSize, 0);
    // Reserved word 0, type 1 for an icon, then the image count.
    PutLe16(&header[2], 1);
    PutLe16(&header[4], uint32_t(count));
    if (!Put(header))
        return;
    // An icon without images is no icon: the save fails rather than leave an empty file.
    if (count == 0 || m_bitmap.IsEmpty()) {
        m_progress.Abort();
        return;
    }
    // Placeholder directory; the real entries are written over it once offsets and sizes are
    // known.
    if (!Put(std::vector<uint8_t>(kEntrySize * count, 0)))
        return;
    // Cleared so that a save ending before any palette image leaves no earlier palette behind.
    m_params.ColorMap.clear();
    m_params.ColorMapCount = 0;
    // For such a source a bit count of 0 then resolves to 1 bit in DepthOf.
    if (m_bitmap.PixelFormat() != pf24RGB) {
        m_params.BitsPerSample = 1;
        m_params.SamplesPerPixel = 1;
    }

    std::vector<WrittenImage> written(count);
    for (size_t i = 0; i < count; ++i) {
        // Progress by images started: three images report 0, 33 and 67.
        m_progress.Report(int(std::lrint(double(i) * 100.0 / double(count))));
        // An early return leaves the directory zeroed.
        if (m_progress.IsAborting() || !WriteImage(bitCounts[i], sizes[i], written[i]))
            return;
    }

    const int64_t end = m_stream.Position();
    std::vector<uint8_t> directory(kEntrySize * count, 0);
    for (size_t i = 0; i < count; ++i) {
        const WrittenImage& w = written[i];
        uint8_t* e = &directory[i * kEntrySize];
        // Only the low byte is kept, so a side of 256 is stored as 0.
        e[0] = uint8_t(w.Size.Width);
        e[1] = uint8_t(w.Size.Height);
        // True-colour entries give planes and bit count; lower depths give a colour count instead:
        // 2 for 1 bit, 16 for 4 bits and 255 for 8 bits, since the byte cannot hold 256.
        if (w.StoredBits >= 24) {
            PutLe16(e + 4, 1);
            PutLe16(e + 6, uint32_t(w.StoredBits));
        } else {
            e[2] = uint8_t(std::min(1 << w.StoredBits, 255));
        }
        PutLe32(e + 8, w.Bytes);
        PutLe32(e + 12, w.Offset);
    }
    // A failed directory write sets Aborting inside Put; the seek back leaves the stream after the
    // last image either way.
    m_stream.Seek(m_start + int64_t(kHeaderSize));
    Put(directory);
    m_stream.Seek(end);
}

std::vector<uint8_t> IcoWriter::InfoHeader(const TImageBuffer& image, int bits) const {
    const uint32_t width = uint32_t(image.Width()), height = uint32_t(image.Height());
    // For 32 x 32 at 4 bits: 16 bytes x 32 rows = 512, and the size field then adds 32 * 32 / 8 =
    // 128, giving 640.
    const uint32_t colourRows = uint32_t(RowBytes(image.Width(), bits)) * height;
    // Zero-filled, so the compression field at 16 and the colour counts at 32 and 36 stay 0, as
    // does the image size above 8 bits.
    std::vector<uint8_t> h(kInfoSize, 0);
    PutLe32(&h[0], uint32_t(kInfoSize));
    PutLe32(&h[4], width);
    // Doubled to cover both the colour rows and the mask rows.
    PutLe32(&h[8], height * 2);
    PutLe16(&h[12], 1);
    PutLe16(&h[14], uint32_t(bits));
    // The image size field as icon writers have long filled it: the colour rows and an
    // unpadded mask; 0 for true colour.
    if (bits <= 8)
        PutLe32(&h[20], colourRows + width * height / 8);
    PutLe32(&h[24], PixelsPerMetre(m_params.DpiX));
    PutLe32(&h[28], PixelsPerMetre(m_params.DpiY));
    return h;
}

bool IcoWriter::WriteImage(int32_t bitCount, TIcoSize size, WrittenImage& written) {
    // Resampling changes the pixels of a source with alpha (fully transparent ones turn
    // grey): that source is copied first.
    TImageBuffer copy;
    TImageBuffer* source = &m_bitmap;
    if (m_bitmap.HasAlpha()) {
        copy.Assign(m_bitmap);
        source = &copy;
    }
    TImageBuffer image;
    // 1-bit sources are resampled without filtering, so they stay two-valued.
    const TResampleFilter filter = source->PixelFormat() == pf1g ? rfNone : rfFastLinear;
    ResampleInto(*source, image, size.Width, size.Height, filter);
    if (image.IsEmpty()) {
        m_progress.Abort();
        return false;
    }
    const Depth depth = DepthOf(bitCount, m_params);
    const int bits = depth.StoredBits();
    // Converted only when not already in the needed format: pf1g for 1 bit, pf24RGB for all
    // others, 4 and 8 bits included, whose indexes Quantize derives.
    if (bits == 1 ? image.PixelFormat() != pf1g : image.PixelFormat() != pf24RGB)
        image.PixelFormat(bits == 1 ? pf1g : pf24RGB);
    if (image.IsEmpty()) {
        m_progress.Abort();
        return false;
    }
    const int width = image.Width(), height = image.Height();
    // Alpha of the resampled image, used for index 0, the 32-bit fourth byte and the mask.
    const TImageBuffer* alpha = image.AlphaIfAny();

    written.Size = size;
    written.StoredBits = bits;
    const int64_t imageStart = m_stream.Position();
    // Taken before any of this image's bytes are written.
    written.Offset = uint32_t(imageStart - m_start);

    std::vector<uint8_t> out = InfoHeader(image, bits);
    std::vector<TBGRTriple> palette;
    std::vector<uint8_t> indices;
    if (bits == 1) {
        palette = {TBGRTriple{0, 0, 0}, TBGRTriple{255, 255, 255}};
    } else if (bits == 4 || bits == 8) {
        // 15 or 255 quantized colours plus the reserved black entry.
        Quantize(image, bits == 4 ? 15 : 255, palette, indices);
        palette.resize(size_t(1) << bits);
    }
    // ColorMap ends up holding this image's palette only; at 24 and 32 bits it is emptied and
    // ColorMapCount becomes 0.
    m_params.ColorMap.clear();
    for (const TBGRTriple& c : palette) {
        // Stored as B, G, R and a zero byte.
        const uint8_t entry[4] = {c.rgbtBlue, c.rgbtGreen, c.rgbtRed, 0};
        out.insert(out.end(), entry, entry + 4);
        m_params.ColorMap.push_back(TRGB{c.rgbtRed, c.rgbtGreen, c.rgbtBlue});
    }
    m_params.ColorMapCount = int32_t(palette.size());

    // Colour rows, bottom-up.
    const size_t rowBytes = RowBytes(width, bits);
    // From the last image row to the first, so the file's first row is the image's bottom one.
    for (int y = height - 1; y >= 0; --y) {
        const size_t at = out.size();
        out.resize(at + rowBytes, 0);
        uint8_t* d = &out[at];
        const uint8_t* row = image.RowPointer(y);
        const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        const uint8_t* index = indices.empty() ? nullptr : &indices[size_t(y) * size_t(width)];
        switch (bits) {
            case 1:
                // pf1g rows are copied bit for bit, so a set bit selects palette entry 1, white.
                std::memcpy(d, row, (size_t(width) + 7) / 8);
                break;
            case 4:
                // First pixel of each pair in the high nibble: indexes 3 and 5 give byte 0x35.
                for (int x = 0; x < width; ++x)
                    d[x / 2] |= uint8_t(x % 2 == 0 ? index[x] << 4 : index[x]);
                break;
            case 8:
                std::memcpy(d, index, size_t(width));
                break;
            case 24:
                std::memcpy(d, row, size_t(width) * 3);
                break;
            default:
                // 32 bits: B, G, R from the row, then the alpha, or 255 when the image has none.
                for (int x = 0; x < width; ++x) {
                    std::memcpy(d + size_t(x) * 4, row + size_t(x) * 3, 3);
                    d[size_t(x) * 4 + 3] = a ? a[x] : 255;
                }
                break;
        }
    }
    // Mask rows: 1 where the pixel is not fully opaque; a 24-bit image has no alpha to
    // give.
    const size_t maskBytes = RowBytes(width, 1);
    // Same bottom-up order; each row starts zeroed, so without alpha or at 24 bits every pixel is
    // opaque.
    for (int y = height - 1; y >= 0; --y) {
        const size_t at = out.size();
        out.resize(at + maskBytes, 0);
        if (!alpha || bits == 24)
            continue;
        const uint8_t* a = alpha->RowPointer(y);
        for (int x = 0; x < width; ++x) {
            // A set bit, most significant first, marks any pixel below full opacity, over the
            // black index 0 at 4 and 8 bits.
            if (a[x] < 255)
                out[at + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    // The directory's byte count is a 32-bit field; anything larger aborts.
    if (out.size() > UINT32_MAX) {
        m_progress.Abort();
        return false;
    }
    written.Bytes = uint32_t(out.size());
    return Put(out);
}

}  // namespace

void WriteIcoStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                    std::span<const int32_t> bitCounts, std::span<const TIcoSize> sizes,
                    TProgressRec& progress) {
    try {
        // Stream and allocation exceptions end as Aborting instead of leaving this function.
        IcoWriter(stream, bitmap, params, progress).Write(bitCounts, sizes);
    } catch (const EStreamError&) {
        progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

void WriteIcoCodec(TWriteContext& context) {
    TImageParams& params = context.Params;
    size_t count = 0;
    // Only the leading run of sizes with a width of at least 1: widths 16, 32, 0, 48 write two
    // images.
    while (count < params.IcoSizes.size() && params.IcoSizes[count].Width >= 1)
        ++count;
    WriteIcoStream(context.Stream, context.Bitmap, params,
                   std::span(params.IcoBitCounts).first(count),
                   std::span(params.IcoSizes).first(count), context.Progress);
}

}  // namespace morvane
