/*
 * Saves an image buffer as a BMP file. BmpWriter takes the bit depth (1, 4, 8, 24 or 32), the info
 * header size (12, 40 or 64 bytes) and optional RLE from the caller's parameters. It writes the
 * headers with their size fields unset, then a palette for indexed depths, then the pixel rows
 * from the bottom image row up. It then seeks back and rewrites both headers with the file size,
 * data offset, bit count and image size. Every write goes through Put, which turns a short write
 * into an abort on the shared progress record, and WriteBmpStream turns stream errors and memory
 * exhaustion into aborts too.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "bmpcodec.h"
#include "bmprle.h"
#include "byteorder.h"
#include "codecs/png/pngcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "quantizer.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr size_t kFileHeaderSize = 14;

// A resolution taken from another format (a PNG's 32-bit pixels per metre) can be more
// than the signed 32-bit field holds.
int32_t PixelsPerMetre(int32_t dpi) {
    // Converts dots per inch to pixels per metre, rounded to nearest: 96 dpi gives about 3779.53,
    // stored as 3780.
    const double ppm = std::nearbyint(dpi / 2.54 * 100);
    return int32_t(std::clamp(ppm, double(INT32_MIN), double(INT32_MAX)));
}

// Every write goes through here: a stream that stores fewer bytes than asked aborts.
bool Put(TStream& stream, const void* data, size_t count, TProgressRec& progress) {
    // Once an abort has been raised, by the caller or an earlier failed write, every later write
    // fails at once, so a save stops at its first failure.
    if (progress.IsAborting())
        return false;
    if (stream.WriteExact(data, count))
        return true;
    progress.Abort(kAbortWriteFailed);
    return false;
}

// A pf24RGB copy of any buffer (the buffer itself is left alone).
std::unique_ptr<TImageBuffer> Rgb24Copy(const TImageBuffer& bitmap) {
    auto copy = std::make_unique<TImageBuffer>();
    copy->Assign(bitmap);
    // The format changes only on a non-empty copy; callers treat an empty copy as failure.
    if (!copy->IsEmpty())
        copy->PixelFormat(pf24RGB);
    return copy;
}

class BmpWriter {
  public:
    BmpWriter(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool writeAlpha,
              TProgressRec& progress)
        : m_stream(stream),
          m_bitmap(bitmap),
          m_params(params),
          m_writeAlpha(writeAlpha),
          m_progress(progress) {}

    void Write();

  private:
    bool WriteHeaders();
    bool WritePalette(const TBGRTriple* colours, int count);
    // Runs `makeRow(y, scratch)` for the image rows from the last to the first and
    // writes each result; progress after every row.
    template <typename F>
    bool WriteRows(F makeRow);
    bool WriteIndexed(int colours);
    bool WriteOneBit();
    bool WriteTrueColour();

    TStream& m_stream;
    TImageBuffer& m_bitmap;
    TImageParams& m_params;
    bool m_writeAlpha;
    TProgressRec& m_progress;

    // Stream position of the file header; the file size and data offset are measured from here, so
    // the file may start mid-stream.
    int64_t m_start = 0;
    // Set by WritePalette or WriteTrueColour before any row is written; becomes the data offset at
    // file offset 10.
    int64_t m_dataStart = 0;
    int m_bits = 24;
    // The 12-byte core header has 16-bit sizes and 3-byte palette entries, and never uses RLE.
    bool m_core = false;
    bool m_rle = false;
    size_t m_infoSize = 40;
    // Kept so Write can patch and rewrite the header at the end; zero-initialised, so any field
    // not set, such as bytes 40 to 63 of the 64-byte header, is written as zero.
    std::array<uint8_t, 64> m_info{};
};

void BmpWriter::Write() {
    m_start = m_stream.Position();
    // 1 and 4 bits are taken as asked; otherwise one sample per pixel means an 8-bit palette, and
    // anything else true colour, 32 bits only when the buffer has alpha.
    if (m_params.BitsPerSample == 1 || m_params.BitsPerSample == 4) {
        m_bits = m_params.BitsPerSample;
    } else if (m_params.SamplesPerPixel == 1) {
        m_bits = 8;
    } else {
        m_bits = m_bitmap.HasAlpha() ? 32 : 24;
    }
    m_core = m_params.BmpVersion == 2;
    m_infoSize = m_core ? 12 : m_params.BmpVersion == 3 ? 64 : 40;
    // RLE needs 4 or 8 bits; other depths and the core header ignore BmpCompression and write
    // uncompressed rows.
    m_rle = m_params.BmpCompression == 1 && !m_core && (m_bits == 4 || m_bits == 8);
    // The 12-byte header holds 16-bit sizes; an empty buffer has nothing to write.
    if (m_bitmap.IsEmpty() ||
        (m_core && (m_bitmap.Width() > 0xFFFF || m_bitmap.Height() > 0xFFFF))) {
        m_progress.Abort(m_bitmap.IsEmpty() ? kAbortNoImage : kAbortBadSize);
        return;
    }
    // The headers go out with the size, offset and bit-count fields still zero; they are filled in
    // after the rows.
    if (!WriteHeaders())
        return;

    m_progress.Start(m_bitmap.Height());
    bool done = false;
    switch (m_bits) {
        case 1:
            done = WriteOneBit();
            break;
        case 4:
            done = WriteIndexed(16);
            break;
        case 8:
            done = WriteIndexed(256);
            break;
        default:
            done = WriteTrueColour();
            break;
    }
    if (!done || m_progress.IsAborting())
        return;

    // Complete the headers now that the sizes are known.
    const int64_t end = m_stream.Position();
    // The file size field is 32-bit, so larger output aborts rather than storing a wrapped size.
    if (end - m_start > int64_t(UINT32_MAX)) {
        m_progress.Abort(kAbortBadSize);
        return;
    }
    uint8_t file[kFileHeaderSize] = {'B', 'M'};
    PutLe32(file + 2, uint32_t(end - m_start));
    PutLe32(file + 10, uint32_t(m_dataStart - m_start));
    if (m_core) {
        // The bit count sits at offset 10 of the core header and 14 of the others; only the longer
        // headers hold the image size at 20, counting the bytes after the palette.
        PutLe16(m_info.data() + 10, uint32_t(m_bits));
    } else {
        PutLe16(m_info.data() + 14, uint32_t(m_bits));
        PutLe32(m_info.data() + 20, uint32_t(end - m_dataStart));
    }
    // Rewrite the headers in place, then return to the end so the stream is left after the file.
    m_stream.Seek(m_start);
    if (Put(m_stream, file, sizeof file, m_progress))
        Put(m_stream, m_info.data(), m_infoSize, m_progress);
    m_stream.Seek(end);
}

bool BmpWriter::WriteHeaders() {
    const uint8_t file[kFileHeaderSize] = {'B', 'M'};
    if (!Put(m_stream, file, sizeof file, m_progress))
        return false;
    uint8_t* h = m_info.data();
    PutLe32(h, uint32_t(m_infoSize));
    const uint32_t width = uint32_t(m_bitmap.Width()), height = uint32_t(m_bitmap.Height());
    if (m_core) {
        PutLe16(h + 4, width);
        PutLe16(h + 6, height);
        PutLe16(h + 8, 1);
    } else {
        PutLe32(h + 4, width);
        PutLe32(h + 8, height);
        PutLe16(h + 12, 1);
        // 1 is RLE8 and 2 is RLE4, matching the encoder WriteIndexed picks; 0 is uncompressed.
        PutLe32(h + 16, m_rle ? (m_bits == 8 ? 1 : 2) : 0);
        PutLe32(h + 24, uint32_t(PixelsPerMetre(m_params.DpiX)));
        PutLe32(h + 28, uint32_t(PixelsPerMetre(m_params.DpiY)));
        uint32_t used = 0, important = 0;
        switch (m_bits) {
            case 1:
            case 4:
            case 8:
                // Indexed depths declare a full palette of 2, 16 or 256 entries, the count
                // WritePalette writes.
                used = important = 1u << m_bits;
                break;
            case 24:
                important = 16777216;
                break;
            default:
                important = 1;
                break;
        }
        PutLe32(h + 32, used);
        PutLe32(h + 36, important);
    }
    return Put(m_stream, h, m_infoSize, m_progress);
}

bool BmpWriter::WritePalette(const TBGRTriple* colours, int count) {
    // The caller's params also receive the palette, as RGB, so it sees the colours the file was
    // saved with.
    m_params.ColorMap.resize(size_t(count));
    m_params.ColorMapCount = count;
    // Core entries are 3 bytes and the others 4, the fourth left zero; both are in blue, green,
    // red order.
    const size_t entry = m_core ? 3 : 4;
    std::vector<uint8_t> bytes(size_t(count) * entry, 0);
    for (int i = 0; i < count; ++i) {
        const TBGRTriple& c = colours[i];
        m_params.ColorMap[size_t(i)] = TRGB{c.rgbtRed, c.rgbtGreen, c.rgbtBlue};
        uint8_t* e = bytes.data() + size_t(i) * entry;
        e[0] = c.rgbtBlue;
        e[1] = c.rgbtGreen;
        e[2] = c.rgbtRed;
    }
    if (!Put(m_stream, bytes.data(), bytes.size(), m_progress))
        return false;
    // Pixel data follows the palette directly.
    m_dataStart = m_stream.Position();
    return true;
}

template <typename F>
bool BmpWriter::WriteRows(F makeRow) {
    const int height = m_bitmap.Height();
    std::vector<uint8_t> scratch;
    for (int done = 0; done < height; ++done) {
        if (m_progress.IsAborting())
            return false;
        scratch.clear();
        // Rows are stored bottom-up, so the first row written is image row height - 1.
        makeRow(height - 1 - done, scratch);
        if (!Put(m_stream, scratch.data(), scratch.size(), m_progress))
            return false;
        // Percent done; with 3 rows it reports 33, 67, 100.
        m_progress.Report(int(std::lrint(double(done + 1) * 100 / height)));
    }
    return true;
}

size_t StoredRowSize(int width, int bits) {
    // Rows are padded to a multiple of 4 bytes: 10 pixels at 24 bits give (240 + 31) / 32 * 4 = 32
    // bytes, 30 of pixels and 2 of padding. The 64-bit product keeps wide rows from overflowing.
    return size_t((int64_t(width) * bits + 31) / 32 * 4);
}

bool BmpWriter::WriteIndexed(int colours) {
    std::unique_ptr<TImageBuffer> copy;
    const TImageBuffer* work = &m_bitmap;
    // Only 8-bit paletted and 24-bit RGB buffers are read directly; other formats are quantized
    // from a 24-bit copy.
    if (m_bitmap.PixelFormat() != pf8p && m_bitmap.PixelFormat() != pf24RGB) {
        copy = Rgb24Copy(m_bitmap);
        if (copy->IsEmpty()) {
            m_progress.Abort();
            return false;
        }
        work = copy.get();
    }
    std::array<TBGRTriple, 256> palette{};
    // The quantizer fills the zeroed `palette` and later maps colours to indices; WritePalette
    // then writes its first `colours` entries.
    TColorQuantizer quantizer(*work, palette.data(), 0, colours);
    if (!WritePalette(palette.data(), colours))
        return false;

    const int width = work->Width();
    const bool native = work->PixelFormat() == pf8p;
    std::vector<uint8_t> indices(static_cast<size_t>(width));
    const size_t rowSize = StoredRowSize(width, m_bits);
    const bool rle = m_rle;
    const bool ok = WriteRows([&](int y, std::vector<uint8_t>& out) {
        const uint8_t* src = work->RowPointer(y);
        for (int x = 0; x < width; ++x) {
            int index;
            if (native) {
                index = src[x];
            } else {
                const uint8_t* p = src + size_t(x) * 3;
                index = quantizer.ColorIndex(p[2] << 16 | p[1] << 8 | p[0]);
            }
            // Colours the quantizer does not know (it answers -1 or the palette length).
            if (index < 0 || index >= colours)
                index = native ? index & (colours - 1) : 0;
            // An out-of-range native index keeps its low bits, so 20 with 16 colours becomes 20 &
            // 15 = 4; an unmatched colour becomes 0. Every stored index then fits the bit depth.
            indices[size_t(x)] = uint8_t(index);
        }
        // RLE rows vary in length and get no 4-byte padding; each ends with the encoder's 00 00
        // end of line.
        if (rle) {
            if (m_bits == 8) {
                EncodeRle8Row(indices, out);
            } else {
                EncodeRle4Row(indices, out);
            }
            return;
        }
        out.assign(rowSize, 0);
        if (m_bits == 8) {
            std::memcpy(out.data(), indices.data(), indices.size());
        } else {
            // Two pixels per byte, the even column in the high nibble; `out` was zeroed, so OR-ing
            // is enough.
            for (int x = 0; x < width; ++x)
                out[size_t(x) / 2] |= uint8_t(x % 2 ? indices[size_t(x)] : indices[size_t(x)] << 4);
        }
    });
    if (!ok)
        return false;
    // After the last row, 00 01 marks the end of the bitmap.
    if (rle) {
        const uint8_t endOfBitmap[2] = {0, 1};
        return Put(m_stream, endOfBitmap, sizeof endOfBitmap, m_progress);
    }
    return true;
}

bool BmpWriter::WriteOneBit() {
    TwoColourImage image = MakeTwoColour(m_bitmap);
    // MakeTwoColour returns no Bits for a buffer that is already 1-bit, which is then written as
    // it stands. After a failed allocation Bits is null too, and the format check below aborts.
    const TImageBuffer& bits = image.Bits ? *image.Bits : m_bitmap;
    if (bits.IsEmpty() || bits.PixelFormat() != pf1g) {
        m_progress.Abort();
        return false;
    }
    if (!WritePalette(image.Colours, 2))
        return false;
    const int width = bits.Width();
    const size_t rowSize = StoredRowSize(width, 1);
    const size_t used = size_t(width + 7) / 8;
    // Keeps only the bits inside the width: width 10 leaves 2 bits in the last byte, (8 - 2) % 8 =
    // 6, and 0xFF << 6 truncates to 0xC0. A width that is a multiple of 8 shifts by 0 and keeps
    // the whole byte.
    const uint8_t lastMask = uint8_t(0xFF << ((8 - width % 8) % 8));
    return WriteRows([&](int y, std::vector<uint8_t>& out) {
        out.assign(rowSize, 0);
        // Copies only the bytes holding pixels; the rest of the 4-byte-aligned row stays zero.
        std::memcpy(out.data(), bits.RowPointer(y), used);
        out[used - 1] &= lastMask;  // bits past the width are padding too
    });
}

bool BmpWriter::WriteTrueColour() {
    // 24 and 32 bits have no palette, so pixel data starts right after the headers.
    m_dataStart = m_stream.Position();
    std::unique_ptr<TImageBuffer> copy;
    const TImageBuffer* work = &m_bitmap;
    if (m_bitmap.PixelFormat() != pf24RGB) {
        copy = Rgb24Copy(m_bitmap);
        if (copy->IsEmpty()) {
            m_progress.Abort();
            return false;
        }
        work = copy.get();
    }
    const int width = work->Width();
    const size_t rowSize = StoredRowSize(width, m_bits);
    // Alpha is used only when asked for and only at 32 bits; without it every pixel is written
    // opaque, 255.
    const TImageBuffer* alpha = m_writeAlpha ? m_bitmap.AlphaIfAny() : nullptr;
    return WriteRows([&](int y, std::vector<uint8_t>& out) {
        out.assign(rowSize, 0);
        const uint8_t* src = work->RowPointer(y);
        if (m_bits == 24) {
            // The buffer's three bytes per pixel are copied as they are; the zeroed tail is the
            // row padding.
            std::memcpy(out.data(), src, size_t(width) * 3);
            return;
        }
        const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
        for (int x = 0; x < width; ++x) {
            uint8_t* d = out.data() + size_t(x) * 4;
            std::memcpy(d, src + size_t(x) * 3, 3);
            d[3] = a ? a[x] : 255;
        }
    });
}

}  // namespace

TwoColourImage MakeTwoColour(const TImageBuffer& bitmap) {
    TwoColourImage result;
    // A 1-bit buffer needs no conversion; the result then has no Bits.
    if (bitmap.PixelFormat() == pf1g)
        return result;
    const int width = bitmap.Width(), height = bitmap.Height();
    TBGRTriple colours[2];
    int found = 0;
    // Counts distinct colours and stops once a third is seen, so `found` ends as 0, 1, 2 or 3;
    // only the first two are kept.
    for (int y = 0; y < height && found <= 2; ++y) {
        for (int x = 0; x < width && found <= 2; ++x) {
            const TBGRTriple c = bitmap.PixelAsRGB(x, y);
            if (found > 0 && c == colours[0])
                continue;
            if (found > 1 && c == colours[1])
                continue;
            if (found < 2)
                colours[found] = c;
            ++found;
        }
    }
    auto bits = std::make_unique<TImageBuffer>();
    if (found == 2) {
        // On allocation failure the result is returned with no Bits.
        if (!bits->Allocate(width, height, pf1g))
            return result;
        // The darker colour by GrayOf becomes index 0; bits are set for the other, most
        // significant bit first.
        const bool swap = GrayOf(colours[1]) < GrayOf(colours[0]);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = bits->RowPointer(y);
            std::memset(row, 0, size_t(bits->RowLen()));
            for (int x = 0; x < width; ++x) {
                const bool second = !(bitmap.PixelAsRGB(x, y) == colours[0]);
                if (second != swap)
                    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        }
        result.Colours[0] = swap ? colours[1] : colours[0];
        result.Colours[1] = swap ? colours[0] : colours[1];
    } else {
        // With one colour or more than two, the buffer's own conversion to 1-bit decides the
        // pixels, and Colours is not set here.
        bits->Assign(bitmap);
        if (!bits->IsEmpty())
            bits->PixelFormat(pf1g);
    }
    result.Bits = std::move(bits);
    return result;
}

void WriteBmpStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool writeAlpha,
                    TProgressRec& progress) {
    // A stream that fails (a full disk) or memory that runs out ends the save like a
    // short write: Aborting, the headers left incomplete.
    try {
        BmpWriter(stream, bitmap, params, writeAlpha, progress).Write();
    } catch (const EStreamError& error) {
        progress.Abort(error.what());
    } catch (const std::bad_alloc&) {
        progress.Abort(kAbortNoMemory);
    }
}

void WriteBmpCodec(TWriteContext& context) {
    WriteBmpStream(context.Stream, context.Bitmap, context.Params, context.Params.BmpAlphaChannel,
                   context.Progress);
}

}  // namespace morvane
