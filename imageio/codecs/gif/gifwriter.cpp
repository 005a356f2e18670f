/*
 * Saves an image as a single-frame GIF. The working buffer is the bitmap itself, a two-colour copy
 * for 1-bit output, or a 24-bit copy of other formats. Every pixel becomes an index into a table
 * of at most 256 colours. The header, global colour table, graphic control extension and image
 * descriptor go out in one write. An LZW compressor then writes the indexes, and a comment
 * extension and the trailer close the file; any failed step sets Aborting, and progress is
 * reported at 0, 30, 70 and 100.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "codecs/bmp/bmpcodec.h"
#include "compress/lzw.h"
#include "gifcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "quantizer.h"
#include "streams.h"

namespace morvane {

namespace {

// Images wider or taller than this abort the save before any byte is written.
constexpr int kMaxSide = 65535;  // the format's 16-bit sizes

// Low byte first, keeping only the low 16 bits: 300 gives 0x2C, 0x01.
void PutLe16(std::vector<uint8_t>& out, int32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Packs a colour as 0xRRGGBB, the same layout the pixel loop builds from a pf24RGB row's B, G, R
// bytes, so the quantizer sees both alike.
int PackedRgb(TBGRTriple c) {
    return c.rgbtRed << 16 | c.rgbtGreen << 8 | c.rgbtBlue;
}

// The first of the first `count` entries nearest to `colour` (sum of the channel
// differences).
int NearestEntry(const TBGRTriple* table, int count, TBGRTriple colour) {
    int best = 0, bestDistance = INT32_MAX;
    for (int i = 0; i < count; ++i) {
        const int d = std::abs(table[i].rgbtRed - colour.rgbtRed) +
                      std::abs(table[i].rgbtGreen - colour.rgbtGreen) +
                      std::abs(table[i].rgbtBlue - colour.rgbtBlue);
        // Strict less-than keeps the lowest index among equally near entries; a count of 0 returns
        // 0.
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// State of one save: ChooseWorkingBuffer must run before BuildIndexes, which fills m_table and
// m_indexes for Write to serialize.
class GifWriter {
  public:
    GifWriter(TStream& stream, TImageBuffer& bitmap, TImageParams& params, TProgressRec& progress)
        : m_stream(stream), m_bitmap(bitmap), m_params(params), m_progress(progress) {}

    void Write();

  private:
    bool ChooseWorkingBuffer();
    bool BuildIndexes();
    int TableIndexOf(TBGRTriple colour) const;
    bool Put(const std::vector<uint8_t>& bytes);

    TStream& m_stream;
    TImageBuffer& m_bitmap;
    TImageParams& m_params;
    TProgressRec& m_progress;

    // Owns the converted image when the bitmap itself is not used; m_work then points at it.
    std::unique_ptr<TImageBuffer> m_copy;
    const TImageBuffer* m_work = nullptr;
    // Bits per index; the colour table written always has 1 << m_bits entries.
    int m_bits = 8;
    // Colours the quantizer may use: 1 << m_bits, less one when the last index is kept for
    // transparent pixels.
    int m_colours = 256;
    bool m_alpha = false;
    TBGRTriple m_table[256] = {};
    std::unique_ptr<TColorQuantizer> m_quantizer;
    // One index byte per pixel, row after row, width * height bytes in all.
    std::vector<uint8_t> m_indexes;
};

// Every header write goes through here: a stream that stores fewer bytes aborts.
bool GifWriter::Put(const std::vector<uint8_t>& bytes) {
    if (m_stream.WriteExact(bytes.data(), bytes.size()))
        return true;
    m_progress.Abort();
    return false;
}

bool GifWriter::ChooseWorkingBuffer() {
    const int requested = m_params.BitsPerSample;
    // Transparency is taken from the caller's bitmap even when the work is done on a copy.
    m_alpha = m_bitmap.HasAlpha();
    if (requested == 1) {
        m_bits = 1;
        if (m_bitmap.PixelFormat() != pf1g) {
            TwoColourImage two = MakeTwoColour(m_bitmap);
            if (!two.Bits || two.Bits->IsEmpty() || two.Bits->PixelFormat() != pf1g)
                return false;
            m_copy = std::move(two.Bits);
        }
        // Transparency needs an index of its own: white keeps 1, the transparent pixels
        // get 3, so no visible colour shares their index.
        if (m_alpha)
            m_bits = 2;
    } else {
        // Other requests are forced into 1..8: 16 gives 8, 0 gives 1.
        m_bits = std::clamp(requested, 1, 8);
        const TPixelFormatKind format = m_bitmap.PixelFormat();
        // Formats other than 8-bit palette and 24-bit RGB are converted on a copy rather than in
        // place.
        if (format != pf8p && format != pf24RGB) {
            m_copy = std::make_unique<TImageBuffer>();
            m_copy->Assign(m_bitmap);
            if (m_copy->IsEmpty())
                return false;
            m_copy->PixelFormat(pf24RGB);
        }
    }
    m_work = m_copy ? m_copy.get() : &m_bitmap;
    return !m_work->IsEmpty();
}

bool GifWriter::BuildIndexes() {
    const int width = m_work->Width(), height = m_work->Height();
    // With 8 bits and alpha: 255 colours for the quantizer and index 255 for transparent pixels.
    m_colours = 1 << m_bits;
    if (m_alpha) {
        --m_colours;
        // Written into the caller's params, so the control extension marks a transparent index.
        m_params.GifFlagTranspColor = true;
    }
    try {
        // A failed allocation fails the save instead of throwing; a 65535 x 65535 image needs over
        // 4 GB here.
        m_indexes.resize(size_t(width) * size_t(height));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const TImageBuffer* alpha = m_bitmap.AlphaIfAny();
    // The last index, 3 with 2 bits and 255 with 8, the same one Write stores as transparent.
    const uint8_t reserved = uint8_t((1 << m_bits) - 1);
    const TPixelFormatKind format = m_work->PixelFormat();
    if (format == pf1g) {
        m_table[0] = TBGRTriple{0, 0, 0};
        m_table[1] = TBGRTriple{255, 255, 255};
    } else {
        // The quantizer builds up to m_colours entries of m_table from the working image and then
        // maps each colour to one of them.
        m_quantizer = std::make_unique<TColorQuantizer>(*m_work, m_table, 0, m_colours);
    }
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = m_work->RowPointer(y);
        uint8_t* out = m_indexes.data() + size_t(y) * size_t(width);
        if (format == pf1g) {
            // Most significant bit first: pixel x is bit 7 - x % 8 of byte x / 8.
            for (int x = 0; x < width; ++x)
                out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        } else if (format == pf8p) {
            // Palette images give their row bytes as the indexes unchanged.
            std::memcpy(out, in, size_t(width));
        } else {
            for (int x = 0; x < width; ++x, in += 3) {
                const int index = m_quantizer->ColorIndex(in[2] << 16 | in[1] << 8 | in[0]);
                // Clamped so an opaque pixel never takes the reserved index: with 255 colours the
                // highest is 254.
                out[x] = uint8_t(std::clamp(index, 0, m_colours - 1));
            }
        }
        if (m_alpha && alpha) {
            const uint8_t* a = alpha->RowPointer(y);
            for (int x = 0; x < width; ++x) {
                // Any alpha under 255, partial or not, makes the pixel fully transparent.
                if (a[x] < 255)
                    out[x] = reserved;
            }
        }
    }
    return true;
}

// A colour of the record as a table index: the quantizer's answer for a 24-bit image
// when it has one, else the nearest entry.
int GifWriter::TableIndexOf(TBGRTriple colour) const {
    if (m_quantizer && m_work->PixelFormat() == pf24RGB) {
        const int index = m_quantizer->ColorIndex(PackedRgb(colour));
        if (index >= 0 && index < m_colours)
            return index;
    }
    return NearestEntry(m_table, m_colours, colour);
}

void GifWriter::Write() {
    m_progress.Report(0);
    if (m_progress.IsAborting())
        return;
    // The size check comes before any conversion, so oversize images cost no work.
    if (m_bitmap.IsEmpty() || m_bitmap.Width() > kMaxSide || m_bitmap.Height() > kMaxSide ||
        !ChooseWorkingBuffer() || !BuildIndexes()) {
        m_progress.Abort();
        return;
    }
    m_progress.Report(30);
    if (m_progress.IsAborting())
        return;

    const int width = m_work->Width(), height = m_work->Height();
    const int entries = 1 << m_bits;
    std::vector<uint8_t> head;
    std::string version = m_params.GifVersion.substr(0, 6);
    // At most six characters are kept and completed from "GIF89a": "GIF87" becomes "GIF87a", and a
    // longer string is cut to six.
    version += std::string("GIF89a").substr(version.size());
    head.insert(head.end(), version.begin(), version.end());
    PutLe16(head, width);
    PutLe16(head, height);
    // Global table present, colour resolution and table size both m_bits - 1: 8 bits give 0xF7, 2
    // bits 0x91.
    head.push_back(uint8_t(0x80 | (m_bits - 1) << 4 | (m_bits - 1)));
    head.push_back(uint8_t(TableIndexOf(m_params.GifBackground)));
    head.push_back(0);
    // Entries left unset by the quantizer or by the 1-bit setup are zero, so they are written as
    // black.
    for (int i = 0; i < entries; ++i) {
        head.push_back(m_table[i].rgbtRed);
        head.push_back(m_table[i].rgbtGreen);
        head.push_back(m_table[i].rgbtBlue);
    }
    // With alpha, the reserved last index; otherwise the entry nearest the requested colour, which
    // counts only if the caller set GifFlagTranspColor.
    const int transparent = m_alpha ? entries - 1 : TableIndexOf(m_params.GifTranspColor);
    // Graphic control extension: introducer, label and block size 4, then packed disposal and
    // transparency flag, delay, transparent index and a zero terminator.
    head.insert(head.end(), {0x21, 0xF9, 0x04});
    head.push_back(
        uint8_t((m_params.GifDisposalMethod & 7) << 2 | (m_params.GifFlagTranspColor ? 1 : 0)));
    PutLe16(head, m_params.GifDelayTime);
    head.push_back(uint8_t(transparent));
    head.push_back(0);
    // Image descriptor without a local colour table; 0x40 is the interlace flag.
    head.push_back(0x2C);
    PutLe16(head, m_params.GifXPos);
    PutLe16(head, m_params.GifYPos);
    PutLe16(head, width);
    PutLe16(head, height);
    head.push_back(m_params.GifInterlaced ? 0x40 : 0x00);
    if (!Put(head))
        return;

    m_progress.Report(70);
    if (m_progress.IsAborting())
        return;
    // A caller's compressor replaces the default; it receives the index bytes and m_bits and
    // writes the image data itself.
    GifLzwCompressFunc compress =
        m_params.GifLzwCompress ? m_params.GifLzwCompress : DefaultGifLzwCompress;
    if (!compress ||
        !compress(m_stream, height, width, m_params.GifInterlaced, m_indexes.data(), m_bits)) {
        m_progress.Abort();
        return;
    }

    // Comment lines longer than a sub-block continue in the next ones; empty lines have
    // no sub-block of their own (a zero length would end the extension).
    std::vector<uint8_t> tail{0x21, 0xFE};
    // A 600-character line gives sub-blocks of 255, 255 and 90 bytes; with no comments at all the
    // extension is still written, holding only its terminator.
    for (const std::string& line : m_params.GifComments) {
        for (size_t at = 0; at < line.size(); at += 255) {
            const size_t n = std::min<size_t>(255, line.size() - at);
            tail.push_back(uint8_t(n));
            tail.insert(tail.end(), line.begin() + ptrdiff_t(at), line.begin() + ptrdiff_t(at + n));
        }
    }
    // Terminator of the comment extension, then the GIF trailer.
    tail.push_back(0);
    tail.push_back(0x3B);
    if (!Put(tail))
        return;
    m_progress.Report(100);
}

}  // namespace

void WriteGifStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                    TProgressRec& progress) {
    try {
        // Stream and allocation exceptions end as Aborting instead of leaving this function.
        GifWriter(stream, bitmap, params, progress).Write();
    } catch (const EStreamError&) {
        progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

void WriteGifCodec(TWriteContext& context) {
    WriteGifStream(context.Stream, context.Bitmap, context.Params, context.Progress);
}

}  // namespace morvane
