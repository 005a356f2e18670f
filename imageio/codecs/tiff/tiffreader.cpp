#include "tiffreader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "checkedsize.h"
#include "codecs/jpeg/jpegcodec.h"
#include "compress/bitreverse.h"
#include "compress/ccitt.h"
#include "compress/lzw.h"
#include "compress/packbits.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"
#include "tiffdirectory.h"
#include "tiffexifread.h"
#include "tifflayout.h"
#include "tifftags.h"

namespace morvane {

using namespace tiff;

namespace {

constexpr int32_t kDefaultDpi = 300;
// Strings longer than this are not read.
constexpr uint64_t kMaxStringBytes = 1048575;
constexpr size_t kMaxExtraSamples = 10;

// The most decoded bytes one stored byte can give, per compression: the bound that lets
// a header claim an image larger than kUnguardedImageBytes only when its data could fill
// it. PackBits repeats a byte at most 128 times per 2 bytes; zlib's limit is 1032 : 1;
// a baseline JPEG needs a few bits per 8 x 8 block and component; a CCITT row takes at
// least one bit, so one byte gives at most 8 rows.
uint64_t MaxExpansion(uint32_t compression, uint64_t rowBytes) {
    switch (compression) {
        case kCompressionNone:
            return 1;
        case kCompressionPackBits:
            return 64;
        case kCompressionLzw:
            return kLzwMaxExpansion;
        case kCompressionAdobeDeflate:
        case kCompressionDeflate:
            return 1032;
        case kCompressionOldJpeg:
        case kCompressionJpeg:
            return 1024;
        case kCompressionCcittRle:
        case kCompressionCcittFax3:
        case kCompressionCcittFax4:
            return std::max<uint64_t>(rowBytes, 1) * 8;
        default:
            return 1;
    }
}

// The record's TiffCompression for a Compression tag value.
uint8_t CompressionKind(uint32_t compression, uint32_t t4Options) {
    switch (compression) {
        case kCompressionNone:
            return tcUncompressed;
        case kCompressionCcittRle:
            return tcCcitt1D;
        case kCompressionCcittFax3:
            return (t4Options & kT4Option2D) ? tcG3Fax2D : tcG3Fax1D;
        case kCompressionCcittFax4:
            return tcG4Fax;
        case kCompressionLzw:
            return tcLzw;
        case kCompressionOldJpeg:
            return tcOldJpeg;
        case kCompressionJpeg:
            return tcJpeg;
        case kCompressionAdobeDeflate:
            return tcAdobeDeflate;
        case kCompressionPackBits:
            return tcPackBits;
        case kCompressionDeflate:
            return tcDeflate;
        default:
            return tcUnknown;
    }
}

int32_t ClampToInt32(double value) {
    if (!(value > 0))
        return 0;
    return value >= double(INT32_MAX) ? INT32_MAX : int32_t(value);
}

// The reader's working state: what the directory says, with the defaults of TIFF 6.0.
struct TTiffReadState {
    uint32_t Width = 0, Height = 0;
    uint32_t SamplesPerPixel = 1, BitsPerSample = 1;
    uint32_t RowsPerStrip = UINT32_MAX;
    bool Tiled = false;
    uint32_t TileWidth = 0, TileLength = 0;
    uint32_t Photometric = kPhotometricRgb;
    uint32_t PlanarConfig = kPlanarChunky;
    uint32_t Orientation = 1;
    uint32_t Compression = kCompressionNone;
    std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
    std::vector<TRGB> ColorMap;
    uint32_t Predictor = kPredictorNone;
    uint32_t FillOrder = kFillOrderMsbFirst;
    uint32_t T4Options = 0, T6Options = 0;
    uint32_t JpegProc = 0;
    bool HasJpegInterchange = false;
    uint32_t JpegInterchange = 0, JpegInterchangeLength = 0;
    std::vector<uint32_t> ExtraSamples;
    uint32_t SubsamplingH = 2, SubsamplingV = 2;
    std::vector<uint8_t> JpegTables;
    std::string Software;
    uint32_t SampleFormat = 1;  // 1 unsigned, 2 signed, 3 floating point
};

// One strip or tile: where its stored bytes are.
struct Piece {
    uint64_t Offset = 0;
    uint64_t ByteCount = 0;  // 0: up to the end of the stream
};

class TiffReader {
  public:
    TiffReader(TImageBuffer& bitmap, TStream& stream, int64_t base, bool noAlpha,
               std::unique_ptr<TPixelMask>& alphaMask, TProgressRec& progress, TImageParams& params)
        : m_bitmap(bitmap),
          m_src(stream, base),
          m_noAlpha(noAlpha),
          m_alphaMask(alphaMask),
          m_progress(progress),
          m_params(params) {}

    // Header, directory and tags: false (Aborting set) when the page cannot be read.
    bool ReadStructure(int32_t& pageCount);
    void Decode();

  private:
    bool WalkChain(int32_t& pageCount, TiffDirectory& wanted);
    void ReadTags(const TiffDirectory& dir);
    void FillParams(const TiffDirectory& dir);
    void ReadColorMap(const TiffEntry& entry);

    bool Allocate(TPixelFormatKind format, uint32_t width, uint32_t height, uint64_t decodedBytes);
    void MakeAlphaMask(bool wanted);
    bool DecodeStrips();
    bool DecodePlanarStrips();
    bool DecodeTiles();
    std::vector<uint8_t> ReadPiece(const Piece& piece);
    // Decodes a JPEG stream (with the JPEGTables) into a pf24RGB `into`; the rows decoded.
    int DecodeJpegBytes(const std::vector<uint8_t>& data, int maxRows, TImageBuffer& into);
    bool DecodeJpegPiece(const Piece& piece, TImageBuffer& into);
    bool DecodeJpegStrips();
    bool DecodeOldJpeg();
    void TakeInterchangeFrame();
    void Fail() { m_progress.Abort(); }
    Piece PieceAt(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                  size_t index) const;

    // Turns one decoded file row (`raw`, `width` pixels) into normalised samples; returns
    // them (in `raw` itself or in m_unpacked).
    const uint8_t* Normalise(uint8_t* raw, uint64_t width, int samples);
    uint64_t FileRowBytes(uint64_t width, int samples) const;

    TImageBuffer& m_bitmap;
    TiffSource m_src;
    bool m_noAlpha;
    std::unique_ptr<TPixelMask>& m_alphaMask;
    TProgressRec& m_progress;
    TImageParams& m_params;
    TTiffReadState m_s;
    TiffLayout m_layout;
    std::vector<uint8_t> m_unpacked;
    int m_leastAlpha = 255;
    TiffLzwDecompressFunc m_lzwDecompress = nullptr;

    friend class RowSource;
};

// --- header, chain and tags ---

bool TiffReader::WalkChain(int32_t& pageCount, TiffDirectory& wanted) {
    const int64_t index = m_params.TiffImageIndex;
    std::optional<uint32_t> wantedAt;
    const TiffPageWalk walk = m_src.WalkPages([&](int64_t i, const TiffPage& page) {
        if (i == index)
            wantedAt = page.Offset;
    });
    pageCount = int32_t(walk.Pages);
    return index >= 0 && index < walk.Pages && wantedAt && m_src.ReadDirectory(*wantedAt, wanted);
}

void TiffReader::ReadColorMap(const TiffEntry& entry) {
    if (m_s.BitsPerSample > 16)
        return;
    const uint32_t entries = uint32_t(1) << m_s.BitsPerSample;
    std::vector<uint32_t> values = m_src.Integers(entry, entries * 3);
    if (values.size() < size_t(entries) * 3)
        return;
    // Colour maps hold 16-bit values; some writers store 8-bit ones.
    const bool eightBit =
        std::all_of(values.begin(), values.end(), [](uint32_t v) { return v < 256; });
    const int shift = eightBit ? 0 : 8;
    m_s.ColorMap.resize(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        m_s.ColorMap[i] = {uint8_t(values[i] >> shift), uint8_t(values[entries + i] >> shift),
                           uint8_t(values[2 * entries + i] >> shift)};
    }
}

void TiffReader::ReadTags(const TiffDirectory& dir) {
    auto integer = [&](uint16_t tag, uint32_t fallback) {
        const TiffEntry* e = dir.Find(tag);
        const auto v = e ? m_src.Integer(*e) : std::nullopt;
        return v ? *v : fallback;
    };
    auto integers = [&](uint16_t tag) {
        const TiffEntry* e = dir.Find(tag);
        return e ? m_src.Integers(*e) : std::vector<uint32_t>{};
    };
    TTiffReadState& s = m_s;
    s.Width = integer(kTagImageWidth, 0);
    s.Height = integer(kTagImageLength, 0);
    s.SamplesPerPixel = integer(kTagSamplesPerPixel, 1);
    s.Compression = integer(kTagCompression, kCompressionNone);
    s.Photometric = integer(kTagPhotometric, kPhotometricRgb);
    s.PlanarConfig = integer(kTagPlanarConfig, kPlanarChunky);
    s.Orientation = integer(kTagOrientation, 1);
    s.FillOrder = integer(kTagFillOrder, kFillOrderMsbFirst);
    s.Predictor = integer(kTagPredictor, kPredictorNone);
    s.T4Options = integer(kTagT4Options, 0);
    s.T6Options = integer(kTagT6Options, 0);
    s.RowsPerStrip = integer(kTagRowsPerStrip, UINT32_MAX);
    s.StripOffsets = integers(kTagStripOffsets);
    s.StripByteCounts = integers(kTagStripByteCounts);
    s.Tiled = dir.Has(kTagTileWidth) || dir.Has(kTagTileLength);
    s.TileWidth = integer(kTagTileWidth, 0);
    s.TileLength = integer(kTagTileLength, 0);
    s.TileOffsets = integers(kTagTileOffsets);
    s.TileByteCounts = integers(kTagTileByteCounts);
    s.JpegProc = integer(kTagJpegProc, 0);
    s.HasJpegInterchange = dir.Has(kTagJpegInterchangeFormat);
    s.JpegInterchange = integer(kTagJpegInterchangeFormat, 0);
    s.JpegInterchangeLength = integer(kTagJpegInterchangeFormatLength, 0);
    if (const TiffEntry* e = dir.Find(kTagExtraSamples))
        s.ExtraSamples = m_src.Integers(*e, kMaxExtraSamples);
    if (const TiffEntry* e = dir.Find(kTagYCbCrSubSampling)) {
        const std::vector<uint32_t> v = m_src.Integers(*e, 2);
        if (v.size() == 2) {
            s.SubsamplingH = v[0];
            s.SubsamplingV = v[1];
        }
    }
    if (const TiffEntry* e = dir.Find(kTagJpegTables)) {
        if (auto raw = m_src.RawValue(*e))
            s.JpegTables = std::move(*raw);
    }
    s.SampleFormat = integer(kTagSampleFormat, 1);
    if (const TiffEntry* e = dir.Find(kTagSoftware))
        s.Software = m_src.Text(*e, kMaxStringBytes);

    // BitsPerSample: one value per sample, all equal (default 1).
    if (const TiffEntry* e = dir.Find(kTagBitsPerSample)) {
        const std::vector<uint32_t> bits =
            m_src.Integers(*e, std::max<uint32_t>(s.SamplesPerPixel, 1));
        if (!bits.empty()) {
            s.BitsPerSample = bits[0];
            if (std::any_of(bits.begin(), bits.end(), [&](uint32_t b) { return b != bits[0]; }))
                s.BitsPerSample = 0;  // refused below
        }
    }
    if (const TiffEntry* e = dir.Find(kTagColorMap))
        ReadColorMap(*e);
    // An EXIF thumbnail's directory often names nothing but its JPEG bytes (513, 514):
    // its size and colours are those of the JPEG's frame.
    if ((s.Width == 0 || s.Height == 0) && s.JpegInterchange > 0)
        TakeInterchangeFrame();

    // A bilevel image of a fax coding (or uncompressed) without a photometric of its own
    // is WhiteIsZero, what fax files mean.
    if (s.SamplesPerPixel == 1 && s.BitsPerSample == 1 && s.Photometric == kPhotometricRgb &&
        s.Compression >= kCompressionNone && s.Compression <= kCompressionCcittFax4)
        s.Photometric = kPhotometricWhiteIsZero;
}

void TiffReader::FillParams(const TiffDirectory& dir) {
    TImageParams& p = m_params;
    const TTiffReadState& s = m_s;
    auto reals = [&](uint16_t tag) {
        const TiffEntry* e = dir.Find(tag);
        return e ? m_src.Reals(*e, 1) : std::vector<double>{};
    };
    auto text = [&](uint16_t tag) {
        const TiffEntry* e = dir.Find(tag);
        return e ? m_src.Text(*e, kMaxStringBytes) : std::string();
    };

    const bool oneTile = s.Tiled && p.TiffTileIndex >= 0;
    p.Width = ClampToInt32(oneTile ? s.TileWidth : s.Width);
    p.Height = ClampToInt32(oneTile ? s.TileLength : s.Height);
    p.OriginalWidth = p.Width;
    p.OriginalHeight = p.Height;
    p.BitsPerSample = int32_t(s.BitsPerSample);
    p.SamplesPerPixel = int32_t(s.SamplesPerPixel);
    p.TiffCompression = CompressionKind(s.Compression, s.T4Options);
    if (s.Photometric <= kPhotometricYCbCr)
        p.TiffPhotometric = uint8_t(s.Photometric);
    else if (s.Photometric == kPhotometricCieLab)
        p.TiffPhotometric = tpCieLab;
    p.TiffPlanarConfig = int32_t(s.PlanarConfig);
    p.TiffOrientation = int32_t(s.Orientation);
    p.EXIF_Orientation = int32_t(s.Orientation);
    p.TiffFillOrder = int32_t(s.FillOrder);
    p.TiffDocumentName = text(kTagDocumentName);
    p.TiffImageDescription = text(kTagImageDescription);
    p.TiffPageName = text(kTagPageName);
    if (const TiffEntry* e = dir.Find(kTagPageNumber)) {
        const std::vector<uint32_t> v = m_src.Integers(*e, 2);
        if (v.size() >= 1)
            p.TiffPageNumber = int32_t(v[0]);
        if (v.size() >= 2)
            p.TiffPageCount = int32_t(v[1]);
    }
    const uint32_t unit = [&] {
        const TiffEntry* e = dir.Find(kTagResolutionUnit);
        const auto v = e ? m_src.Integer(*e) : std::nullopt;
        return v ? *v : uint32_t(kResolutionUnitInch);
    }();
    const double factor = unit == kResolutionUnitCentimetre ? 2.54 : 1.0;
    const std::vector<double> xPos = reals(kTagXPosition), yPos = reals(kTagYPosition);
    p.TiffXPos = xPos.empty() ? 0 : ClampToInt32(std::trunc(xPos[0] * factor));
    p.TiffYPos = yPos.empty() ? 0 : ClampToInt32(std::trunc(yPos[0] * factor));
    const std::vector<double> xRes = reals(kTagXResolution), yRes = reals(kTagYResolution);
    const int32_t dpiX = xRes.empty() ? 0 : ClampToInt32(std::nearbyint(xRes[0] * factor));
    const int32_t dpiY = yRes.empty() ? 0 : ClampToInt32(std::nearbyint(yRes[0] * factor));
    p.SetDpiX(dpiX == 0 ? kDefaultDpi : dpiX);
    p.SetDpiY(dpiY == 0 ? kDefaultDpi : dpiY);
    p.TiffLittleEndian = m_src.LittleEndian();
    p.ColorMap = s.ColorMap;
    p.ColorMapCount = int32_t(s.ColorMap.size());

    if (const TiffEntry* e = dir.Find(kTagIccProfile)) {
        if (auto raw = m_src.RawValue(*e))
            p.IccProfile = std::move(*raw);
    }
    if (const TiffEntry* e = dir.Find(kTagIptc)) {
        if (auto raw = m_src.RawValue(*e))
            p.IptcList.FromIim(*raw);
    }
    if (const TiffEntry* e = dir.Find(kTagXmp); e && (e->Type == kByte || e->Type == kUndefined)) {
        if (auto raw = m_src.RawValue(*e))
            p.XmpText.assign(raw->begin(), raw->end());
    }
    if (const TiffEntry* e = dir.Find(kTagAnnotations);
        e && (e->Type == kByte || e->Type == kUndefined)) {
        if (auto raw = m_src.RawValue(*e))
            p.ImageAnnotations = std::move(*raw);
    }
}

bool TiffReader::ReadStructure(int32_t& pageCount) {
    pageCount = 0;
    if (!m_src.ReadHeader()) {
        Fail();
        return false;
    }
    TiffDirectory dir;
    if (!WalkChain(pageCount, dir)) {
        m_params.TiffImageCount = pageCount;
        Fail();
        return false;
    }
    m_params.TiffImageCount = pageCount;

    if (m_params.TiffSubIndex >= 0) {
        if (const TiffEntry* e = dir.Find(kTagSubIFDs)) {
            const std::vector<uint32_t> subs =
                m_src.Integers(*e, uint32_t(m_params.TiffSubIndex) + 1);
            if (size_t(m_params.TiffSubIndex) < subs.size() && subs.back() > 0) {
                TiffDirectory sub;
                if (!m_src.ReadDirectory(subs.back(), sub)) {
                    Fail();
                    return false;
                }
                dir = std::move(sub);
            }
        }
    }

    ReadTags(dir);
    FillParams(dir);
    // The EXIF set after the plain fields: its resolutions are the tags' own values.
    ReadTiffExifFields(m_src, dir, m_params);
    if (m_s.Width == 0 || m_s.Height == 0 || m_s.BitsPerSample == 0) {
        Fail();
        return false;
    }
    m_lzwDecompress =
        m_params.TiffLzwDecompress ? m_params.TiffLzwDecompress : DefaultTiffLzwDecompress;
    if (m_s.Compression == kCompressionLzw && !m_lzwDecompress) {
        Fail();
        return false;
    }
    return true;
}

// --- decoding ---

Piece TiffReader::PieceAt(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                          size_t index) const {
    Piece piece;
    piece.Offset = offsets[index];
    piece.ByteCount = index < counts.size() ? counts[index] : 0;
    return piece;
}

uint64_t TiffReader::FileRowBytes(uint64_t width, int samples) const {
    TiffLayout layout = m_layout;
    layout.Samples = samples;
    return layout.FileRowBytes(width);
}

const uint8_t* TiffReader::Normalise(uint8_t* raw, uint64_t width, int samples) {
    const int bits = m_layout.Bits;
    const uint64_t count = width * uint64_t(samples);
    if (bits == 16 && !m_src.LittleEndian()) {
        for (uint64_t i = 0; i < count; ++i)
            std::swap(raw[2 * i], raw[2 * i + 1]);
    }
    const bool predicted =
        m_s.Predictor == kPredictorHorizontal &&
        (m_s.Compression == kCompressionLzw || m_s.Compression == kCompressionAdobeDeflate ||
         m_s.Compression == kCompressionDeflate);
    if (predicted && m_layout.SubsamplingH == 1) {
        // Horizontal differencing (TIFF 6.0, section 14): each sample minus the same
        // sample of the pixel to its left.
        if (bits == 8 && samples == 3) {
            // The common case, with the running sums in registers.
            uint8_t r = raw[0], g = raw[1], b = raw[2];
            for (uint64_t i = 3; i + 2 < count; i += 3) {
                raw[i] = r = uint8_t(r + raw[i]);
                raw[i + 1] = g = uint8_t(g + raw[i + 1]);
                raw[i + 2] = b = uint8_t(b + raw[i + 2]);
            }
        } else if (bits == 8) {
            for (uint64_t i = uint64_t(samples); i < count; ++i)
                raw[i] = uint8_t(raw[i] + raw[i - uint64_t(samples)]);
        } else if (bits == 16) {
            for (uint64_t i = uint64_t(samples); i < count; ++i) {
                uint8_t* p = raw + 2 * i;
                const uint8_t* q = p - 2 * samples;
                const uint16_t v = uint16_t((p[0] | p[1] << 8) + (q[0] | q[1] << 8));
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
            }
        }
    }
    if (bits >= 8 || (bits == 1 && samples == 1 && m_layout.Format == pf1g))
        return raw;
    // Samples below 8 bits, most significant first, one byte each.
    const int mask = (1 << bits) - 1;
    for (uint64_t i = 0; i < count; ++i) {
        // A sample spans at most two bytes; row buffers have a spare byte at their end.
        const uint64_t bit = i * uint64_t(bits);
        const int word = raw[bit / 8] << 8 | raw[bit / 8 + 1];
        m_unpacked[i] = uint8_t((word >> (16 - bits - int(bit % 8))) & mask);
    }
    return m_unpacked.data();
}

// The decoder of one strip or tile at a time: hands out its rows in order.
class RowSource {
  public:
    // `width` in pixels (the fax coders count pixels), `rowBytes` as stored.
    RowSource(TiffReader& reader, uint64_t width, uint64_t rowBytes)
        : m_r(reader), m_width(width), m_rowBytes(rowBytes) {}
    ~RowSource() {
        if (m_zlibOpen)
            inflateEnd(&m_zlib);
        if (m_deflate)
            libdeflate_free_decompressor(m_deflate);
    }
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    // Starts the strip or tile of `rows` rows; false when the compression has no decoder
    // here.
    bool Begin(const Piece& piece, uint64_t rows);
    // The next row's bytes (rowBytes, and one spare byte after them): written into the
    // caller's `row`, or `row` is pointed at the decoder's own buffer. False on a data error
    // or when the data ends first (the rest of the row is then zero).
    bool Next(uint8_t*& row);

  private:
    bool LoadData(const Piece& piece);
    bool InflateWhole(uint64_t rows);
    bool StartZlib();
    bool NextInflated(uint8_t* out);

    TiffReader& m_r;
    uint64_t m_width;
    uint64_t m_rowBytes;
    Piece m_piece;
    std::optional<PackBitsDecoder> m_packBits;
    std::optional<CcittDecoder> m_ccitt;
    std::unique_ptr<TiffLzwDecodeState> m_lzw;
    uint64_t m_row = 0;
    std::vector<uint8_t> m_data;
    z_stream m_zlib{};
    bool m_zlibOpen = false;
    bool m_zlibEnded = false;
    libdeflate_decompressor* m_deflate = nullptr;
    std::vector<uint8_t> m_inflated;  // the whole strip, when it inflated in one piece
    bool m_whole = false;
};

bool RowSource::LoadData(const Piece& piece) {
    // Compressed data is read whole, never more than the stream holds after the offset.
    const uint64_t size = uint64_t(m_r.m_src.Size());
    if (piece.Offset >= size) {
        m_data.clear();
        return true;
    }
    uint64_t count = size - piece.Offset;
    if (piece.ByteCount > 0)
        count = std::min(count, piece.ByteCount);
    m_data.resize(static_cast<size_t>(count));
    m_data.resize(m_r.m_src.ReadAt(piece.Offset, m_data.data(), m_data.size()));
    return true;
}

bool RowSource::StartZlib() {
    if (!m_zlibOpen) {
        if (inflateInit(&m_zlib) != Z_OK)
            return false;
        m_zlibOpen = true;
    } else if (inflateReset(&m_zlib) != Z_OK) {
        return false;
    }
    m_zlibEnded = false;
    m_zlib.next_in = m_data.data();
    m_zlib.avail_in = uInt(std::min<size_t>(m_data.size(), UINT_MAX));
    return true;
}

bool RowSource::InflateWhole(uint64_t rows) {
    // The strip in one call of libdeflate, much faster than zlib's streaming inflate
    // (libtiff reads Deflate strips the same way). Its rows must be a size the data
    // could fill (zlib's limit is 1032 : 1).
    const auto bytes = CheckedMul(rows, m_rowBytes);
    if (!bytes || (*bytes > kUnguardedImageBytes &&
                   !DataCouldFill(*bytes, m_data.size(), MaxExpansion(kCompressionDeflate, 0))))
        return false;
    if (!m_deflate && !(m_deflate = libdeflate_alloc_decompressor()))
        return false;
    m_inflated.resize(static_cast<size_t>(*bytes) + 1);
    size_t produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(m_deflate, m_data.data(), m_data.size(), m_inflated.data(),
                                   static_cast<size_t>(*bytes), &produced);
    return result == LIBDEFLATE_SUCCESS && produced == *bytes;
}

bool RowSource::Begin(const Piece& piece, uint64_t rows) {
    m_piece = piece;
    m_row = 0;
    switch (m_r.m_s.Compression) {
        case kCompressionNone:
            return true;  // rows are read from the stream as they are wanted
        case kCompressionAdobeDeflate:
        case kCompressionDeflate:
            LoadData(piece);
            // A strip whose stream holds other than its rows (cut, or longer) is inflated
            // as a stream instead, so that the rows it does hold come out.
            m_whole = InflateWhole(rows);
            return m_whole || StartZlib();
        case kCompressionLzw:
            LoadData(piece);
            m_lzw.reset();  // every strip or tile is a code stream of its own
            return m_r.m_lzwDecompress != nullptr;
        case kCompressionPackBits:
            LoadData(piece);
            m_packBits.emplace(m_data, m_r.m_s.FillOrder == kFillOrderLsbFirst);
            return true;
        case kCompressionCcittRle:
        case kCompressionCcittFax3:
        case kCompressionCcittFax4: {
            if (m_width == 0 || m_width > uint64_t(INT32_MAX))
                return false;
            LoadData(piece);
            CcittOptions options;
            options.coding = m_r.m_s.Compression == kCompressionCcittRle
                                 ? CcittCoding::ModifiedHuffman
                             : m_r.m_s.Compression == kCompressionCcittFax3 ? CcittCoding::Group3
                                                                            : CcittCoding::Group4;
            options.twoD = (m_r.m_s.T4Options & kT4Option2D) != 0;
            options.lsbFirst = m_r.m_s.FillOrder == kFillOrderLsbFirst;
            m_ccitt.emplace(int(m_width), options, m_data);
            return true;
        }
        default:
            return false;
    }
}

bool RowSource::NextInflated(uint8_t* out) {
    // One row at a time from the strip's zlib stream: no buffer of the whole strip.
    m_zlib.next_out = out;
    m_zlib.avail_out = uInt(m_rowBytes);
    while (m_zlib.avail_out > 0 && !m_zlibEnded) {
        const int result = inflate(&m_zlib, Z_SYNC_FLUSH);
        if (result == Z_STREAM_END) {
            m_zlibEnded = true;
        } else if (result != Z_OK) {
            break;
        }
    }
    if (m_zlib.avail_out == 0)
        return true;
    std::memset(m_zlib.next_out, 0, m_zlib.avail_out);
    return false;
}

bool RowSource::Next(uint8_t*& rowOut) {
    const uint64_t row = m_row++;
    uint8_t* out = rowOut;
    switch (m_r.m_s.Compression) {
        case kCompressionNone: {
            // Uncompressed rows come straight from the stream: no strip buffer, whatever
            // the byte counts say (a count too small for the rows is ignored).
            const auto at = CheckedAdd(m_piece.Offset, row * m_rowBytes);
            const size_t got = at ? m_r.m_src.ReadAt(*at, out, size_t(m_rowBytes)) : 0;
            if (got < m_rowBytes) {
                std::memset(out + got, 0, size_t(m_rowBytes) - got);
                return false;
            }
            // FillOrder is the order of the bits in every byte (TIFF 6.0, section 8), so
            // it turns around samples of any depth, not only bilevel ones.
            if (m_r.m_s.FillOrder == kFillOrderLsbFirst)
                ReverseBits(std::span<uint8_t>(out, size_t(m_rowBytes)));
            return true;
        }
        case kCompressionAdobeDeflate:
        case kCompressionDeflate:
            if (m_whole) {
                if ((row + 1) * m_rowBytes >= m_inflated.size())
                    return false;
                rowOut = m_inflated.data() + row * m_rowBytes;
                return true;
            }
            return NextInflated(out);
        case kCompressionLzw: {
            const uint8_t* row = m_r.m_lzwDecompress(
                m_data.data(), m_data.size(), size_t(m_rowBytes), m_lzw, int(m_r.m_s.FillOrder));
            if (!row) {
                std::memset(out, 0, size_t(m_rowBytes));
                return false;
            }
            std::memcpy(out, row, size_t(m_rowBytes));
            return true;
        }
        case kCompressionPackBits:
            return m_packBits->DecodeRow(std::span<uint8_t>(out, size_t(m_rowBytes)));
        case kCompressionCcittRle:
        case kCompressionCcittFax3:
        case kCompressionCcittFax4:
            return m_ccitt->DecodeRow(std::span<uint8_t>(out, size_t(m_rowBytes))) ==
                   CcittStatus::Ok;
        default:
            return false;
    }
}

bool TiffReader::Allocate(TPixelFormatKind format, uint32_t width, uint32_t height,
                          uint64_t decodedBytes) {
    if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX))
        return false;
    const auto bufferBytes =
        CheckedImageBytes(ComputeRowLen(width, FormatBitCount(format), 32), height);
    if (!bufferBytes)
        return false;
    // A header of a few bytes must not cost gigabytes: a large image needs data that
    // could fill it.
    const uint64_t wanted = std::max(*bufferBytes, decodedBytes);
    const uint64_t expansion =
        MaxExpansion(m_s.Compression, FileRowBytes(m_s.Width, int(m_s.SamplesPerPixel)));
    if (wanted > kUnguardedImageBytes && !DataCouldFill(wanted, uint64_t(m_src.Size()), expansion))
        return false;
    if (!m_bitmap.Allocate(int(width), int(height), format))
        return false;
    // Allocate keeps the alpha of a buffer reused at the same size.
    m_bitmap.SetAlpha(nullptr);
    return true;
}

void TiffReader::MakeAlphaMask(bool wanted) {
    m_alphaMask.reset();
    if (m_noAlpha || !wanted)
        return;
    auto mask = std::make_unique<TPixelMask>();
    if (!mask->Allocate(m_bitmap.Width(), m_bitmap.Height(), 8))
        return;
    mask->Fill(255);
    m_alphaMask = std::move(mask);
}

bool TiffReader::DecodeStrips() {
    const TTiffReadState& s = m_s;
    const int samples = int(s.SamplesPerPixel);
    const uint64_t width = s.Width;
    const uint64_t rowBytes = FileRowBytes(width, samples);
    const uint32_t rowsPerStrip =
        s.RowsPerStrip == 0 ? s.Height : std::min(s.RowsPerStrip, s.Height);
    std::vector<uint8_t> raw(size_t(rowBytes) + 2);
    m_unpacked.resize(size_t(m_layout.NormalisedRowBytes(width)));
    RowSource source(*this, width, rowBytes);
    uint8_t* alpha = nullptr;
    uint32_t y = 0;
    m_progress.Start(s.Height);
    for (size_t strip = 0; strip < s.StripOffsets.size() && y < s.Height; ++strip) {
        const uint32_t rows = std::min(rowsPerStrip, s.Height - y);
        if (!source.Begin(PieceAt(s.StripOffsets, s.StripByteCounts, strip), rows))
            return false;
        for (uint32_t r = 0; r < rows; ++r, ++y) {
            uint8_t* row = raw.data();
            const bool ok = source.Next(row);
            if (!ok && s.Compression == kCompressionNone)
                return false;  // past the end of the file: nothing more to read
            const uint8_t* samplesRow = Normalise(row, width, samples);
            alpha = m_alphaMask ? m_alphaMask->RowPointer(int(y)) : nullptr;
            m_leastAlpha =
                std::min(m_leastAlpha, m_layout.Convert(samplesRow, m_bitmap.RowPointer(int(y)),
                                                        alpha, int(width), m_layout));
            m_progress.Step();
            if (!ok)
                return false;
            if (m_progress.IsAborting())
                return true;
        }
    }
    return y >= s.Height;
}

bool TiffReader::DecodePlanarStrips() {
    // Separate planes: the strips of plane k follow those of plane k - 1. Only the
    // colour planes are read (3 for RGB, 4 for CMYK); their rows are interleaved.
    const TTiffReadState& s = m_s;
    const int planes = m_layout.Samples;
    const size_t perPlane = s.StripOffsets.size() / s.SamplesPerPixel;
    const uint64_t width = s.Width;
    const uint64_t planeRowBytes = FileRowBytes(width, 1);
    const uint32_t rowsPerStrip =
        s.RowsPerStrip == 0 ? s.Height : std::min(s.RowsPerStrip, s.Height);
    std::vector<std::unique_ptr<RowSource>> sources;
    std::vector<std::vector<uint8_t>> rows(size_t(planes),
                                           std::vector<uint8_t>(size_t(planeRowBytes) + 2));
    for (int k = 0; k < planes; ++k)
        sources.push_back(std::make_unique<RowSource>(*this, width, planeRowBytes));
    std::vector<uint8_t> chunky(size_t(m_layout.NormalisedRowBytes(width)));
    const int bytes = m_layout.Bits / 8;
    uint32_t y = 0;
    m_progress.Start(s.Height);
    for (size_t strip = 0; strip < perPlane && y < s.Height; ++strip) {
        const uint32_t count = std::min(rowsPerStrip, s.Height - y);
        for (int k = 0; k < planes; ++k) {
            if (!sources[size_t(k)]->Begin(
                    PieceAt(s.StripOffsets, s.StripByteCounts, size_t(k) * perPlane + strip),
                    count))
                return false;
        }
        for (uint32_t r = 0; r < count; ++r, ++y) {
            bool ok = true;
            for (int k = 0; k < planes; ++k) {
                uint8_t* row = rows[size_t(k)].data();
                ok = sources[size_t(k)]->Next(row) && ok;
                const uint8_t* plane = Normalise(row, width, 1);
                for (uint64_t x = 0; x < width; ++x)
                    std::memcpy(
                        &chunky[size_t((x * uint64_t(planes) + uint64_t(k)) * uint64_t(bytes))],
                        plane + x * uint64_t(bytes), size_t(bytes));
            }
            uint8_t* alpha = m_alphaMask ? m_alphaMask->RowPointer(int(y)) : nullptr;
            m_layout.Convert(chunky.data(), m_bitmap.RowPointer(int(y)), alpha, int(width),
                             m_layout);
            m_progress.Step();
            if (!ok)
                return false;
            if (m_progress.IsAborting())
                return true;
        }
    }
    return y >= s.Height;
}

// Copies `count` pixels of a converted row into `dst` from pixel `x` on.
void PutPixels(const uint8_t* converted, uint8_t* dst, int x, int count, TPixelFormatKind format) {
    if (format == pf1g) {
        for (int i = 0; i < count; ++i) {
            const bool bit = (converted[i >> 3] >> (7 - (i & 7))) & 1;
            uint8_t& byte = dst[(x + i) >> 3];
            const uint8_t mask = uint8_t(0x80 >> ((x + i) & 7));
            byte = bit ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
        }
        return;
    }
    const size_t size = size_t(FormatBitCount(format) / 8);
    std::memcpy(dst + size_t(x) * size, converted, size_t(count) * size);
}

bool TiffReader::DecodeTiles() {
    const TTiffReadState& s = m_s;
    const std::vector<uint32_t>& offsets = s.TileOffsets.empty() ? s.StripOffsets : s.TileOffsets;
    const std::vector<uint32_t>& counts =
        s.TileOffsets.empty() ? s.StripByteCounts : s.TileByteCounts;
    const uint64_t tileWidth = s.TileWidth, tileLength = s.TileLength;
    if (tileWidth == 0 || tileLength == 0)
        return false;
    const uint64_t across = (s.Width + tileWidth - 1) / tileWidth;
    const uint64_t down = (s.Height + tileLength - 1) / tileLength;
    const auto total = CheckedMul(across, down);
    const int samples = int(s.SamplesPerPixel);
    const uint64_t rowBytes = FileRowBytes(tileWidth, samples);
    const uint64_t convertedBytes =
        uint64_t(ComputeRowLen(int64_t(tileWidth), FormatBitCount(m_bitmap.PixelFormat()), 32));
    // One row of a tile at a time; a tile row wider than the data could fill is a lie.
    const uint64_t rowsWorth =
        std::max(rowBytes, convertedBytes) * 2 + m_layout.NormalisedRowBytes(tileWidth);
    if (!total ||
        (rowsWorth > kUnguardedImageBytes &&
         !DataCouldFill(rowsWorth, uint64_t(m_src.Size()), MaxExpansion(s.Compression, rowBytes))))
        return false;
    // Tiles the file does not hold leave their area black rather than undefined.
    for (int y = 0; y < m_bitmap.Height(); ++y)
        std::memset(m_bitmap.RowPointer(y), 0, size_t(m_bitmap.RowLen()));

    const bool oneTile = m_params.TiffTileIndex >= 0;
    const uint64_t first = oneTile ? uint64_t(m_params.TiffTileIndex) : 0;
    const uint64_t last = oneTile ? first + 1 : *total;
    if (first >= *total || first >= offsets.size())
        return false;
    const bool jpeg = s.Compression == kCompressionJpeg;
    std::vector<uint8_t> raw(jpeg ? 0 : size_t(rowBytes) + 2);
    std::vector<uint8_t> converted(jpeg ? 0 : size_t(convertedBytes));
    std::vector<uint8_t> alphaRow(m_alphaMask ? size_t(tileWidth) : 0);
    m_unpacked.resize(jpeg ? 0 : size_t(m_layout.NormalisedRowBytes(tileWidth)));
    RowSource source(*this, tileWidth, rowBytes);
    m_progress.Start(int64_t(last - first));
    bool complete = true;
    for (uint64_t t = first; t < last && t < offsets.size(); ++t) {
        // Where the tile goes in the bitmap, and how much of it lies inside.
        const uint64_t x0 = oneTile ? 0 : (t % across) * tileWidth;
        const uint64_t y0 = oneTile ? 0 : (t / across) * tileLength;
        const int visibleWidth =
            int(std::min<uint64_t>(tileWidth, uint64_t(m_bitmap.Width()) - x0));
        const uint32_t visibleRows =
            uint32_t(std::min<uint64_t>(tileLength, uint64_t(m_bitmap.Height()) - y0));
        const Piece piece = PieceAt(offsets, counts, size_t(t));
        if (jpeg) {
            TImageBuffer tile;
            const bool ok = DecodeJpegPiece(piece, tile);
            const int rows = std::min<int>(int(visibleRows), tile.Height());
            const int cols = std::min(visibleWidth, tile.Width());
            for (int r = 0; r < rows && tile.PixelFormat() == pf24RGB; ++r)
                PutPixels(tile.RowPointer(r), m_bitmap.RowPointer(int(y0) + r), int(x0), cols,
                          pf24RGB);
            complete = complete && ok;
        } else {
            if (!source.Begin(piece, tileLength))
                return false;
            for (uint32_t r = 0; r < visibleRows; ++r) {
                uint8_t* row = raw.data();
                const bool ok = source.Next(row);
                const uint8_t* samplesRow = Normalise(row, tileWidth, samples);
                uint8_t* alpha = m_alphaMask ? alphaRow.data() : nullptr;
                m_leastAlpha =
                    std::min(m_leastAlpha, m_layout.Convert(samplesRow, converted.data(), alpha,
                                                            int(tileWidth), m_layout));
                const int y = int(y0 + r);
                PutPixels(converted.data(), m_bitmap.RowPointer(y), int(x0), visibleWidth,
                          m_bitmap.PixelFormat());
                if (alpha)
                    std::memcpy(m_alphaMask->RowPointer(y) + x0, alpha, size_t(visibleWidth));
                if (!ok) {
                    complete = false;
                    break;
                }
            }
        }
        m_progress.Step();
        if (m_progress.IsAborting())
            return true;
    }
    return complete && (oneTile || offsets.size() >= *total);
}

// The SOS segment a strip starts with (FF DA, its length, the segment), or nothing.
std::vector<uint8_t> LeadingScanHeader(const std::vector<uint8_t>& strip) {
    if (strip.size() < 4 || strip[0] != 0xFF || strip[1] != 0xDA)
        return {};
    const size_t length = size_t(strip[2]) << 8 | strip[3];
    if (length < 2 || 2 + length > strip.size())
        return {};
    return {strip.begin(), strip.begin() + ptrdiff_t(2 + length)};
}

void CopyRows(const TImageBuffer& from, TImageBuffer& to, int firstRow, int maxRows) {
    if (from.PixelFormat() != pf24RGB || to.PixelFormat() != pf24RGB)
        return;
    const int rows = std::min({from.Height(), maxRows, to.Height() - firstRow});
    const size_t bytes = size_t(std::min(from.Width(), to.Width())) * 3;
    for (int r = 0; r < rows; ++r)
        std::memcpy(to.RowPointer(firstRow + r), from.RowPointer(r), bytes);
}

std::vector<uint8_t> TiffReader::ReadPiece(const Piece& piece) {
    // The stored bytes, never more than the stream holds after the offset.
    const uint64_t size = uint64_t(m_src.Size());
    if (piece.Offset >= size)
        return {};
    const uint64_t count =
        piece.ByteCount > 0 ? std::min(piece.ByteCount, size - piece.Offset) : size - piece.Offset;
    std::vector<uint8_t> data(static_cast<size_t>(count));
    data.resize(m_src.ReadAt(piece.Offset, data.data(), data.size()));
    return data;
}

int TiffReader::DecodeJpegBytes(const std::vector<uint8_t>& data, int maxRows, TImageBuffer& into) {
    TMemoryStream stream(data.data(), data.size());
    std::optional<TMemoryStream> tables;
    if (!m_s.JpegTables.empty())
        tables.emplace(m_s.JpegTables.data(), m_s.JpegTables.size());

    // The JPEG reader works on a record and a progress of its own: what it finds (its
    // resolution, size, markers) is not this file's, and a strip that ends right after
    // its rows is not a failure here. Its header is read first, so that the frame it
    // declares is made only when the data could fill it.
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TImageParams scratch;
    scratch.JpegDctMethod = m_params.JpegDctMethod;
    // The photometric says what the components are (libjpeg's guess from the component
    // ids would take RGB data labelled 1, 2, 3 for YCbCr): RGB data is read unconverted.
    const bool rgbData = m_s.Photometric == kPhotometricRgb;
    ReadJpegStream(stream, tables ? &*tables : nullptr, into, false, maxRows, false, false, true,
                   false, rgbData, true, progress, scratch);
    const auto pixels = CheckedImageBytes(int64_t(scratch.Width) * 3, scratch.Height);
    if (aborting || !pixels || scratch.Width <= 0 || scratch.Height <= 0 ||
        (*pixels > kUnguardedImageBytes &&
         !DataCouldFill(*pixels, data.size(), MaxExpansion(kCompressionJpeg, 0))))
        return 0;
    stream.Seek(0);
    if (tables)
        tables->Seek(0);
    const int rows = ReadJpegStream(stream, tables ? &*tables : nullptr, into, false, maxRows,
                                    false, false, true, false, rgbData, false, progress, scratch);
    if (into.PixelFormat() != pf24RGB)
        return 0;
    if (rgbData && scratch.JpegColorSpace == 2) {
        // Unconverted components come in the file's order, red first.
        for (int y = 0; y < rows; ++y) {
            uint8_t* p = into.RowPointer(y);
            for (int x = 0; x < into.Width(); ++x, p += 3)
                std::swap(p[0], p[2]);
        }
    }
    return rows;
}

bool TiffReader::DecodeJpegPiece(const Piece& piece, TImageBuffer& into) {
    const int rows = DecodeJpegBytes(ReadPiece(piece), -1, into);
    return rows > 0 && rows >= into.Height();
}

bool TiffReader::DecodeJpegStrips() {
    // Each strip is a JPEG stream of its own (with the tables of JPEGTables), of the
    // strip's rows.
    const TTiffReadState& s = m_s;
    const uint32_t rowsPerStrip =
        s.RowsPerStrip == 0 ? s.Height : std::min(s.RowsPerStrip, s.Height);
    uint32_t y = 0;
    m_progress.Start(int64_t(s.StripOffsets.size()));
    for (size_t strip = 0; strip < s.StripOffsets.size() && y < s.Height; ++strip) {
        TImageBuffer piece;
        const bool ok = DecodeJpegPiece(PieceAt(s.StripOffsets, s.StripByteCounts, strip), piece);
        CopyRows(piece, m_bitmap, int(y), int(rowsPerStrip));
        y += std::min(rowsPerStrip, s.Height - y);
        m_progress.Step();
        if (!ok)
            return false;
        if (m_progress.IsAborting())
            return true;
    }
    return y >= s.Height;
}

bool TiffReader::DecodeOldJpeg() {
    // Old-style JPEG (TIFF 6.0 section 22): the interchange format's bytes hold the
    // tables and frame header, each strip the scan.
    const TTiffReadState& s = m_s;
    const std::vector<uint8_t> header =
        s.JpegInterchange > 0
            ? ReadPiece({s.JpegInterchange, std::max<uint64_t>(s.JpegInterchangeLength, 1)})
            : std::vector<uint8_t>{};
    if (s.StripByteCounts.empty()) {
        // One stream from the interchange format's start (or the first strip's) to its end.
        uint64_t start = s.JpegInterchange;
        if (start == 0 && !s.StripOffsets.empty())
            start = s.StripOffsets[0];
        if (start == 0)
            return false;
        TImageBuffer image;
        const int rows = DecodeJpegBytes(ReadPiece({start, 0}), -1, image);
        CopyRows(image, m_bitmap, 0, rows);
        return rows >= m_bitmap.Height();
    }
    const uint32_t rowsPerStrip =
        s.RowsPerStrip == 0 ? s.Height : std::min(s.RowsPerStrip, s.Height);
    std::vector<uint8_t> scanHeader;
    uint64_t y = 0;
    m_progress.Start(int64_t(s.StripOffsets.size()));
    for (size_t strip = 0; strip < s.StripOffsets.size() && y < s.Height; ++strip) {
        const std::vector<uint8_t> data =
            ReadPiece(PieceAt(s.StripOffsets, s.StripByteCounts, strip));
        std::vector<uint8_t> stream = header;
        if (strip == 0) {
            scanHeader = LeadingScanHeader(data);
        } else if (LeadingScanHeader(data).empty()) {
            stream.insert(stream.end(), scanHeader.begin(), scanHeader.end());
        }
        stream.insert(stream.end(), data.begin(), data.end());
        TImageBuffer piece;
        const int rows = DecodeJpegBytes(stream, int(rowsPerStrip), piece);
        CopyRows(piece, m_bitmap, int(y), rows);
        const uint32_t wanted = uint32_t(std::min<uint64_t>(rowsPerStrip, s.Height - y));
        y += rowsPerStrip;
        m_progress.Step();
        if (rows < int(wanted))
            return false;
        if (m_progress.IsAborting())
            return true;
    }
    return y >= s.Height;
}

void TiffReader::TakeInterchangeFrame() {
    TTiffReadState& s = m_s;
    const std::vector<uint8_t> data = ReadPiece({s.JpegInterchange, s.JpegInterchangeLength});
    TMemoryStream stream(data.data(), data.size());
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TImageParams scratch;
    TImageBuffer none;
    ReadJpegStream(stream, nullptr, none, false, -1, false, false, false, false, false, true,
                   progress, scratch);
    if (aborting || scratch.Width <= 0 || scratch.Height <= 0)
        return;
    s.Width = uint32_t(scratch.Width);
    s.Height = uint32_t(scratch.Height);
    s.SamplesPerPixel = uint32_t(scratch.SamplesPerPixel);
    s.BitsPerSample = 8;
    // The JPEG's own colour space (JFIF, Adobe marker or component ids) is the one to trust.
    switch (scratch.JpegColorSpace) {
        case 1: s.Photometric = kPhotometricBlackIsZero; break;
        case 2: s.Photometric = kPhotometricYCbCr; break;
        case 3:
        case 4: s.Photometric = kPhotometricSeparated; break;
        default: s.Photometric = kPhotometricRgb; break;
    }
}

void TiffReader::Decode() {
    const TTiffReadState& s = m_s;
    const bool oldJpeg = (s.Compression == kCompressionOldJpeg ||
                          (s.HasJpegInterchange && s.Compression != kCompressionLzw)) &&
                         s.JpegProc < 2;
    const bool jpeg = !oldJpeg && s.Compression == kCompressionJpeg;

    TiffSampleInfo info;
    info.Photometric = s.Photometric;
    info.SamplesPerPixel = s.SamplesPerPixel;
    info.BitsPerSample = s.BitsPerSample;
    info.ExtraSamples = s.ExtraSamples;
    info.SubsamplingH = s.SubsamplingH;
    info.SubsamplingV = s.SubsamplingV;
    info.ColorMap = &s.ColorMap;
    info.Native = m_params.IsNativePixelFormat;
    info.LookAtMolli = s.Software.starts_with("Look@Molli v1.1");

    const bool oneTile = s.Tiled && m_params.TiffTileIndex >= 0;
    const uint32_t width = oneTile ? s.TileWidth : s.Width;
    const uint32_t height = oneTile ? s.TileLength : s.Height;

    if (oldJpeg || jpeg) {
        // JPEG data comes out of the JPEG reader as blue, green, red.
        m_layout = TiffLayout{};
        m_layout.Samples = 3;
        m_layout.Bits = 8;
        const uint64_t decoded = uint64_t(width) * height * 3;
        if (!Allocate(pf24RGB, width, height, decoded)) {
            Fail();
            return;
        }
        MakeAlphaMask(TiffWantsAlphaMask(info));
        bool complete = false;
        if (oldJpeg) {
            complete = DecodeOldJpeg();
        } else if (s.Tiled) {
            complete = DecodeTiles();
        } else if (!s.StripOffsets.empty()) {
            complete = DecodeJpegStrips();
        }
        if (!complete)
            Fail();
        return;
    }

    // Floating-point samples would be read as integers: no layout converts them.
    const std::optional<TiffLayout> layout =
        s.SampleFormat == 3 ? std::nullopt : ChooseTiffLayout(info);
    // Layouts outside the converted ones end with Aborting: a load that claimed success
    // would hand the job an image without pixels.
    if (!layout) {
        Fail();
        return;
    }
    m_layout = *layout;
    const bool planar = s.PlanarConfig == kPlanarSeparate && s.SamplesPerPixel > 1;
    if (s.PlanarConfig != kPlanarChunky && !planar) {
        Fail();
        return;
    }
    if (planar) {
        const bool rgb =
            s.Photometric == kPhotometricRgb && s.SamplesPerPixel == 3 && s.BitsPerSample == 8;
        const bool cmyk = s.Photometric == kPhotometricSeparated && s.SamplesPerPixel >= 4 &&
                          s.BitsPerSample == 8;
        if (s.Tiled || (!rgb && !cmyk)) {
            Fail();
            return;
        }
        m_layout.Samples = rgb ? 3 : 4;
        m_layout.AlphaSample = -1;
    }
    const auto decoded = CheckedMul(FileRowBytes(width, int(s.SamplesPerPixel)), height);
    if (!decoded || !Allocate(m_layout.Format, width, height, *decoded)) {
        Fail();
        return;
    }
    if (m_layout.Format == pf8p) {
        for (size_t i = 0; i < m_layout.Palette.size() && i < 256; ++i) {
            const TRGB c = m_layout.Palette[i];
            m_bitmap.PaletteEntry(int(i), TBGRTriple{c.b, c.g, c.r});
        }
    }
    MakeAlphaMask(TiffWantsAlphaMask(info));

    bool complete = false;
    if (s.Tiled) {
        complete = DecodeTiles();
    } else if (!s.StripOffsets.empty()) {
        complete = planar ? DecodePlanarStrips() : DecodeStrips();
    }
    if (m_alphaMask)
        m_alphaMask->FullyOpaque = m_leastAlpha == 255;
    if (!complete)
        Fail();
}

}  // namespace

void ReadTiffStream(TImageBuffer& bitmap, TStream& stream, int32_t& pageCount, bool noAlpha,
                    bool streamBase, std::unique_ptr<TPixelMask>& alphaMask, bool paramsOnly,
                    TProgressRec& progress, TImageParams& params) {
    pageCount = 0;
    try {
        const int64_t base = streamBase ? stream.Position() : 0;
        TiffReader reader(bitmap, stream, base, noAlpha, alphaMask, progress, params);
        if (!reader.ReadStructure(pageCount) || paramsOnly)
            return;
        reader.Decode();
        if (params.TiffApplyOrientation && !progress.IsAborting() && !bitmap.IsEmpty()) {
            // The mask turns with the image: it goes into the buffer's alpha first.
            if (alphaMask) {
                if (TImageBuffer* alpha = bitmap.Alpha()) {
                    alpha->CopyFromPixelMask(alphaMask.get());
                    alpha->FullyOpaque = alphaMask->FullyOpaque;
                }
                alphaMask.reset();
            }
            bitmap.ApplyOrientation(params.TiffOrientation);
        }
    } catch (const EStreamError&) {
        progress.Abort();
        alphaMask.reset();
    } catch (const std::bad_alloc&) {
        progress.Abort();
        alphaMask.reset();
    }
}

void ReadTiffCodec(TReadContext& context) {
    int32_t pageCount = 0;
    ReadTiffStream(context.Bitmap, context.Stream, pageCount, false, true, context.AlphaMask,
                   context.ParamsOnly, context.Progress, context.Params);
}

}  // namespace morvane
