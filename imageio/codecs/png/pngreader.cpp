/*
 * Decodes one PNG file through libpng into a TImageBuffer and fills the matching TImageParams
 * fields. PngReader::Read drives a fixed order: ReadHeader creates the read structure with its
 * allocation budget and reads the header, then text and background are taken,
 * RequestTransformations sets the conversions, RecordParams fills the params, AllocateBuffer picks
 * the pixel format and row path and checks the library's row layout, and ReadRows pulls each row
 * of each pass. Every library call runs inside Library, which turns a longjmp into Aborting with
 * the library's message. ReadPngStream turns any exception into Aborting, and ReadPngCodec carries
 * the background between the frame and the params.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "checkedsize.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pngcodec.h"
#include "pngglue.h"
#include "streams.h"

namespace morvane {

namespace {

using detail::kMaxInflateRatio;
using detail::PngErrorManager;
using detail::PngTry;

// Dots per inch from pixels per metre; 0 when there is no metric resolution.
int32_t DpiOf(png_uint_32 pixelsPerMetre, int unit) {
    if (unit != PNG_RESOLUTION_METER)
        return 0;
    // Example: 2835 pixels per metre gives 2835 / 100 * 2.54 = 72.009, rounded to 72.
    return int32_t(std::nearbyint(double(pixelsPerMetre) / 100.0 * 2.54));
}

// A background sample as 8 bits: the high byte of a 16-bit value, a low-depth grey level
// scaled up to 0..255.
uint8_t BackgroundSample(png_uint_16 value, int bitDepth) {
    if (bitDepth == 16)
        return uint8_t(value >> 8);
    if (bitDepth >= 8)
        return uint8_t(value);
    const int maximum = (1 << bitDepth) - 1;
    // Example: a 2-bit level 2 has maximum 3 and becomes 2 * 255 / 3 = 170; the min keeps an
    // out-of-range value at 255.
    return uint8_t(std::min<int>(value, maximum) * 255 / maximum);
}

// How rows cross from the library to the buffer.
enum class RowPath {
    Direct,      // the library writes into the buffer row
    Bgra,        // B, G, R, A rows: colour to the buffer, the fourth byte to its alpha
    Palette1Bit  // 1-bit indices choosing ColorMap entry 0 or 1 of a pf24RGB buffer
};

class PngReader {
  public:
    PngReader(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool paramsOnly,
              TProgressRec& progress)
        : m_bitmap(bitmap),
          m_params(params),
          m_paramsOnly(paramsOnly),
          m_progress(progress),
          m_link{&stream, &progress} {
        // A negative Remaining counts as 0. The budget needs this before any chunk is read,
        // because it grants large blocks only when the file could supply them.
        m_budget.fileBytes = uint64_t(std::max<int64_t>(stream.Remaining(), 0));
    }
    ~PngReader() {
        // The info structure is passed only if it was created, so a failure between the two
        // creations still frees the read structure.
        if (m_png)
            png_destroy_read_struct(&m_png, m_info ? &m_info : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    void Read();

  private:
    // Runs library calls; false (and Aborting set) when the library raised.
    template <typename Call>
    bool Library(Call call) {
        if (PngTry(m_err, call))
            return true;
        m_progress.Abort(m_err.message);
        return false;
    }
    bool ReadHeader();
    void RequestTransformations();
    void RecordParams();
    bool DataCanFillTheImage() const;
    bool AllocateBuffer();
    void ReadRows();

    TImageBuffer& m_bitmap;
    TImageParams& m_params;
    bool m_paramsOnly;
    TProgressRec& m_progress;
    detail::PngStreamLink m_link;
    // Holds both the jump target and the text of the last library error for every Library call of
    // this reader.
    PngErrorManager m_err{};
    detail::PngReadBudget m_budget;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;

    png_uint_32 m_width = 0, m_height = 0;
    int m_bitDepth = 0, m_colorType = 0, m_interlace = 0;
    bool m_native = false;  // the file's palette or grey samples are kept as they are
    // Becomes the value of png_set_interlace_handling: 1 for a plain image, more for an interlaced
    // one.
    int m_passes = 1;
    RowPath m_path = RowPath::Direct;
    TPixelFormatKind m_format = pf24RGB;
};

bool PngReader::ReadHeader() {
    m_png = detail::CreatePngRead(m_err, m_budget);
    if (!m_png) {
        m_progress.Abort();
        return false;
    }
    // The closures capture plain pointers and values, never members by reference, so they stay
    // trivially destructible as PngTry requires.
    png_structp png = m_png;
    png_infop* info = &m_info;
    // The library may also return null without raising; both cases abort.
    if (!Library([png, info] { *info = png_create_info_struct(png); }) || !m_info) {
        m_progress.Abort();
        return false;
    }
    detail::SetPngReadStream(m_png, m_link);
    png_infop infoPtr = m_info;
    png_uint_32* width = &m_width;
    png_uint_32* height = &m_height;
    int* depth = &m_bitDepth;
    int* type = &m_colorType;
    int* interlace = &m_interlace;
    if (!Library([png, infoPtr, width, height, depth, type, interlace] {
            png_read_info(png, infoPtr);
            png_get_IHDR(png, infoPtr, width, height, depth, type, interlace, nullptr, nullptr);
        }))
        return false;
    // Until this line rowBytes is 0, so while the header is read the budget grants only small
    // blocks and those the file's size could justify. Example: width 1000 allows (1008) * 8 + 64 =
    // 8128 bytes.
    m_budget.rowBytes = detail::PngRowAllowance(m_width);
    return true;
}

void PngReader::RequestTransformations() {
    const int depth = m_bitDepth, type = m_colorType;
    const bool paletteOrGrey = type == PNG_COLOR_TYPE_PALETTE || type == PNG_COLOR_TYPE_GRAY;
    m_native = m_params.IsNativePixelFormat && (depth == 8 || depth == 16) && paletteOrGrey;
    png_structp png = m_png;
    png_infop info = m_info;
    int* passes = &m_passes;
    const bool native = m_native;
    Library([png, info, passes, native, depth, type] {
        if (native) {
            // Only the byte order of 16-bit samples changes. Transparency stays out: the
            // library would expand the palette or add an alpha sample to do it.
            if (depth == 16)
                png_set_swap(png);
        } else {
            // A 1-bit palette is left packed; ReadRows maps it through the first two ColorMap
            // entries instead.
            if (type == PNG_COLOR_TYPE_PALETTE && depth >= 2)
                png_set_palette_to_rgb(png);
            if (type == PNG_COLOR_TYPE_GRAY && depth >= 2 && depth < 8)
                png_set_expand_gray_1_2_4_to_8(png);
            if (depth == 16)
                png_set_strip_16(png);
            // Spreads 2- and 4-bit samples to one byte each; 1-bit grey stays packed for pf1g.
            if (depth >= 2 && depth < 8)
                png_set_packing(png);
            if ((type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) && depth > 1)
                png_set_gray_to_rgb(png);
            // Puts colour bytes in B, G, R order, the order the buffer's pixels and the TBGRTriple
            // copies in ReadRows use.
            if (depth > 1)
                png_set_bgr(png);
            // A tRNS chunk adds a fourth sample, which sends the image down the Bgra path.
            if (depth > 1)
                png_set_tRNS_to_alpha(png);
        }
        *passes = png_set_interlace_handling(png);
        // After this the library's rowbytes, channels and bit depth describe the transformed rows;
        // AllocateBuffer relies on that.
        png_read_update_info(png, info);
    });
}

void PngReader::RecordParams() {
    // The library's user limit of 1,000,000 pixels per side keeps these casts in range.
    m_params.Width = m_params.OriginalWidth = int32_t(m_width);
    m_params.Height = m_params.OriginalHeight = int32_t(m_height);
    // The file's depth, not the buffer's: a 16-bit file reports 16 though it is read as 8 bits
    // unless native.
    m_params.BitsPerSample = m_bitDepth;
    switch (m_colorType) {
        case PNG_COLOR_TYPE_GRAY:
            m_params.SamplesPerPixel = 1;
            break;
        case PNG_COLOR_TYPE_RGB:
            m_params.SamplesPerPixel = 3;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            m_params.SamplesPerPixel = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            m_params.SamplesPerPixel = 2;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            m_params.SamplesPerPixel = 4;
            break;
        default:
            break;
    }

    png_uint_32 resX = 0, resY = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    int32_t dpiX = 0, dpiY = 0;
    if (png_get_pHYs(m_png, m_info, &resX, &resY, &unit)) {
        dpiX = DpiOf(resX, unit);
        dpiY = DpiOf(resY, unit);
    }
    // 300 stands in when there is no pHYs chunk, its unit is not the metre, or the value rounds to
    // 0.
    m_params.SetDpiX(dpiX ? dpiX : 300);
    m_params.SetDpiY(dpiY ? dpiY : 300);

    m_params.ColorMap.clear();
    m_params.ColorMapCount = 0;
    png_colorp palette = nullptr;
    int count = 0;
    if (m_colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(m_png, m_info, &palette, &count)) {
        for (int i = 0; i < count; ++i)
            m_params.ColorMap.push_back({palette[i].red, palette[i].green, palette[i].blue});
        m_params.ColorMapCount = count;
    }
    m_params.PngInterlaced = m_interlace != PNG_INTERLACE_NONE;
}

bool PngReader::DataCanFillTheImage() const {
    // Samples per stored pixel: the colour type's bits are 1 palette, 2 colour, 4 alpha.
    const bool palette = m_colorType & PNG_COLOR_MASK_PALETTE;
    // Example: colour type 6 (colour and alpha) gives 1 + 2 + 1 = 4 samples.
    const int channels = palette ? 1
                                 : 1 + (m_colorType & PNG_COLOR_MASK_COLOR ? 2 : 0) +
                                       (m_colorType & PNG_COLOR_MASK_ALPHA ? 1 : 0);
    // Each stored row: a filter byte and its packed samples (interlacing only adds bytes).
    const auto rowBits = CheckedMul(uint64_t(m_width), uint64_t(channels) * uint64_t(m_bitDepth));
    // Example: 100 RGB pixels at 8 bits give 2400 bits, so each stored row is 300 + 1 bytes.
    const auto stored = rowBits ? CheckedMul(*rowBits / 8 + 1, m_height) : std::nullopt;
    const auto delivered = CheckedMul(png_get_rowbytes(m_png, m_info), m_height);
    if (!stored || !delivered)
        return false;
    // Images whose delivered rows fit the unguarded size are allowed whatever the file's length.
    if (*delivered <= kUnguardedImageBytes)
        return true;
    const uint64_t left = uint64_t(std::max<int64_t>(m_link.stream->Remaining(), 0));
    // Otherwise the bytes left after the header, at most 1032 times inflated, must be able to
    // produce the stored rows, so a short file cannot claim a huge image.
    return DataCouldFill(*stored, left + 1, kMaxInflateRatio);
}

bool PngReader::AllocateBuffer() {
    const size_t rowBytes = png_get_rowbytes(m_png, m_info);
    const int channels = png_get_channels(m_png, m_info);
    const int depth = png_get_bit_depth(m_png, m_info);
    const size_t width = m_width;
    size_t expected = 0;
    if (m_bitDepth == 1 && m_colorType == PNG_COLOR_TYPE_GRAY) {
        m_format = pf1g;
        // Example: width 10 packs into (10 + 7) / 8 = 2 bytes.
        expected = (width + 7) / 8;
    } else if (m_bitDepth == 1 && m_colorType == PNG_COLOR_TYPE_PALETTE) {
        // m_format stays pf24RGB; the packed row goes to scratch and is expanded pixel by pixel.
        m_path = RowPath::Palette1Bit;
        expected = (width + 7) / 8;
    } else if (m_native) {
        m_format = m_colorType == PNG_COLOR_TYPE_PALETTE ? pf8p
                   : m_bitDepth == 16                    ? pfGray16
                                                         : pf8g;
        // 8-bit samples take one byte a pixel, 16-bit ones (swapped to the buffer's byte order)
        // two.
        expected = width * size_t(m_bitDepth / 8);
    } else if (channels == 4) {
        m_path = RowPath::Bgra;
        expected = width * 4;
    } else {
        expected = width * 3;
    }
    // What the library delivers must be what this buffer takes; anything else would
    // overrun the rows.
    const bool layoutOk = rowBytes == expected && (depth == 8 || depth == 16 || m_bitDepth == 1);
    if (!layoutOk || !DataCanFillTheImage() ||
        !m_bitmap.Allocate(int(m_width), int(m_height), m_format)) {
        // The reason follows the order of the checks above: layout, then data size, then memory.
        m_progress.Abort(!layoutOk                ? kAbortUnsupported
                         : !DataCanFillTheImage() ? kAbortTruncated
                                                  : kAbortNoMemory);
        return false;
    }
    // Allocate keeps the alpha of a buffer reused at the same size; it belongs to the
    // image read before.
    m_bitmap.SetAlpha(nullptr);
    if (m_format == pf8p) {
        // At most 256 entries are copied, turned from R, G, B to B, G, R.
        for (int i = 0; i < m_params.ColorMapCount && i < 256; ++i) {
            const TRGB& c = m_params.ColorMap[size_t(i)];
            m_bitmap.PaletteEntry(i, {c.b, c.g, c.r});
        }
    }
    if (m_path == RowPath::Bgra) {
        TImageBuffer* alpha = m_bitmap.Alpha();
        if (!alpha) {
            m_progress.Abort();
            return false;
        }
        // Marks the alpha as real, since an alpha flagged FullyOpaque counts as none.
        alpha->FullyOpaque = false;
    }
    return true;
}

void PngReader::ReadRows() {
    const int height = int(m_height), width = int(m_width);
    const bool scratchRows = m_path != RowPath::Direct;
    // Passes of an interlaced image fill each row in turns; rows that do not go straight
    // into the buffer accumulate in a whole-image scratch until the last pass.
    const size_t scratchRowBytes = png_get_rowbytes(m_png, m_info);
    // The library combines each pass with the row it is handed, so interlaced scratch keeps every
    // row; a plain image reuses one. Example: 7 passes and height 100 give 100 scratch rows.
    const int scratchCount = scratchRows ? (m_passes > 1 ? height : 1) : 0;
    std::vector<uint8_t> scratch;
    if (scratchRows) {
        // The product is checked for overflow before any memory is taken.
        auto bytes = CheckedImageBytes(int64_t(scratchRowBytes), scratchCount);
        if (!bytes || *bytes > scratch.max_size()) {
            m_progress.Abort();
            return;
        }
        try {
            scratch.assign(size_t(*bytes), 0);
        } catch (const std::bad_alloc&) {
            m_progress.Abort(kAbortNoMemory);
            return;
        }
    }
    // Entries the palette lacks stay black.
    TBGRTriple twoColours[2] = {};
    for (int i = 0; i < 2 && i < m_params.ColorMapCount; ++i) {
        const TRGB& c = m_params.ColorMap[size_t(i)];
        twoColours[i] = {c.b, c.g, c.r};
    }
    TImageBuffer* alpha = m_path == RowPath::Bgra ? m_bitmap.Alpha() : nullptr;

    png_structp png = m_png;
    // The total counts every row of every pass, so progress advances evenly through interlacing.
    m_progress.Start(int64_t(height) * m_passes);
    for (int pass = 0; pass < m_passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            uint8_t* target = m_bitmap.RowPointer(y);
            png_bytep row =
                scratchRows ? scratch.data() + (scratchCount > 1 ? size_t(y) : 0) * scratchRowBytes
                            : target;
            if (!Library([png, row] { png_read_row(png, row, nullptr); }))
                return;
            if (m_path == RowPath::Bgra) {
                uint8_t* a = alpha->RowPointer(y);
                const uint8_t* s = row;
                // Each pass rewrites the whole buffer row from scratch, which already holds the
                // earlier passes' pixels.
                for (int x = 0; x < width; ++x, s += 4) {
                    std::memcpy(target + size_t(x) * 3, s, 3);
                    a[x] = s[3];
                }
            } else if (m_path == RowPath::Palette1Bit) {
                for (int x = 0; x < width; ++x) {
                    // The highest bit is the leftmost pixel. Example: x = 9 reads byte 1 with mask
                    // 0x40.
                    const bool set = row[x >> 3] & (0x80 >> (x & 7));
                    std::memcpy(target + size_t(x) * 3, &twoColours[set ? 1 : 0], 3);
                }
            }
            m_progress.Step();
            // The progress handler or a short stream may set Aborting; reading stops at once and
            // the finished rows stay in the buffer.
            if (m_progress.IsAborting())
                return;
        }
    }
}

void PngReader::Read() {
    if (!ReadHeader())
        return;

    // Only text found before the image data is collected, since png_read_info stops there.
    m_params.PngTextKeys.clear();
    m_params.PngTextValues.clear();
    png_textp text = nullptr;
    int textCount = 0;
    if (png_get_text(m_png, m_info, &text, &textCount) > 0) {
        for (int i = 0; i < textCount; ++i) {
            m_params.PngTextKeys.emplace_back(text[i].key ? text[i].key : "");
            m_params.PngTextValues.emplace_back(text[i].text ? text[i].text : "");
        }
    }

    png_color_16p background = nullptr;
    if (png_get_bKGD(m_png, m_info, &background) && background) {
        // A palette image's background arrives as its palette colour.
        const int depth = m_colorType == PNG_COLOR_TYPE_PALETTE ? 8 : m_bitDepth;
        m_params.PngBackground = {BackgroundSample(background->blue, depth),
                                  BackgroundSample(background->green, depth),
                                  BackgroundSample(background->red, depth)};
    }

    RequestTransformations();
    RecordParams();
    // Params-only reads end here, with the transformations set but the buffer left untouched.
    if (m_progress.IsAborting() || m_paramsOnly)
        return;
    if (!AllocateBuffer())
        return;
    ReadRows();
    if (!m_progress.IsAborting()) {
        png_structp png = m_png;
        // Reads the chunks after the image data; an error here aborts though every row is already
        // in the buffer.
        Library([png] { png_read_end(png, nullptr); });
    }
}

}  // namespace

void ReadPngStream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool paramsOnly,
                   TProgressRec& progress) {
    try {
        PngReader reader(stream, bitmap, params, paramsOnly, progress);
        reader.Read();
    } catch (...) {
        // Memory, the stream outside the library, or a progress handler.
        progress.Abort(kAbortBadData);
    }
}

void ReadPngCodec(TReadContext& context) {
    TImageParams& params = context.Params;
    // Set before the read, so a file without a bKGD chunk hands the frame's own background back
    // unchanged.
    if (!context.ParamsOnly)
        params.PngBackground = ColorToBGR(context.IO.EffectiveBackground());
    ReadPngStream(context.Stream, context.Bitmap, params, context.ParamsOnly, context.Progress);
    if (!context.ParamsOnly)
        context.IO.SetBackground(BGRToColor(params.PngBackground));
}

}  // namespace morvane
