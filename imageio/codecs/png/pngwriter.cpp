#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "codecs/bmp/bmpcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pngcodec.h"
#include "pngglue.h"
#include "quantizer.h"
#include "streams.h"

namespace morvane {

namespace {

using detail::PngErrorManager;
using detail::PngTry;

int PackedRGB(TBGRTriple c) {
    return (int(c.rgbtRed) << 16) | (int(c.rgbtGreen) << 8) | c.rgbtBlue;
}

// PNG integers stop at 2^31 - 1; a large resolution from another format stops there too.
png_uint_32 PixelsPerMetre(int32_t dpi) {
    const double ppm = std::nearbyint(double(dpi) * 100.0 / 2.54);
    return png_uint_32(std::clamp(ppm, 0.0, double(PNG_UINT_31_MAX)));
}

// libpng 1.6 raises an error for a text keyword without one printable Latin-1 character,
// where older versions warned and left the chunk out; such a pair (a file may carry one)
// is left out here, so that it does not fail the whole image.
bool UsableKeyword(const std::string& key) {
    const std::string_view written(key.c_str());  // the library reads up to a NUL
    return std::any_of(written.begin(), written.end(), [](char c) {
        const auto ch = uint8_t(c);
        return (ch > 32 && ch <= 126) || ch >= 161;
    });
}

// What the rows are made of.
enum class Layout { Grey1, Grey8, Grey16, GreyAlpha, Palette, Rgb, Rgba };

class PngWriter {
  public:
    PngWriter(TStream& stream, const TImageBuffer& bitmap, TImageParams& params,
              const TPixelMask* alphaMask, TProgressRec& progress)
        : m_bitmap(bitmap), m_params(params), m_progress(progress), m_link{&stream, &progress} {
        // A fully opaque mask and a mask of another size write as no mask at all.
        if (alphaMask && !alphaMask->FullyOpaque && alphaMask->BitsPerPixel() == 8 &&
            alphaMask->Width() == bitmap.Width() && alphaMask->Height() == bitmap.Height())
            m_mask = alphaMask;
    }
    ~PngWriter() {
        if (m_png)
            png_destroy_write_struct(&m_png, m_info ? &m_info : nullptr);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    void Write();

  private:
    // Runs library calls; a library error sets Aborting and raises "Error on creating PNG".
    template <typename Call>
    void Library(Call call) {
        if (!PngTry(m_err, call))
            Fail();
    }
    [[noreturn]] void Fail() {
        m_progress.Abort(m_err.message[0] ? std::string_view(m_err.message) : kAbortWriteFailed);
        throw EInvalidGraphic(kPngCreateError);
    }
    void ChooseWorkingBuffer();
    void ChooseLayout();
    void SetChunks();
    void WriteColourProfile();
    const uint8_t* PrepareRow(int y);

    const TImageBuffer& m_bitmap;
    TImageParams& m_params;
    TProgressRec& m_progress;
    detail::PngStreamLink m_link;
    const TPixelMask* m_mask = nullptr;
    PngErrorManager m_err{};
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;

    const TImageBuffer* m_work = nullptr;
    std::unique_ptr<TImageBuffer> m_copy;
    Layout m_layout = Layout::Rgb;
    int m_bitDepth = 8;
    int m_colorType = PNG_COLOR_TYPE_RGB;
    std::unique_ptr<TColorQuantizer> m_quantizer;
    TBGRTriple m_palette[257] = {};  // entry 0 stays free for the background with alpha
    int m_paletteCount = 0;
    std::vector<uint8_t> m_row;
};

void PngWriter::ChooseWorkingBuffer() {
    const TPixelFormatKind format = m_bitmap.PixelFormat();
    m_work = &m_bitmap;
    auto convertedCopy = [this](TPixelFormatKind to) {
        m_copy = std::make_unique<TImageBuffer>();
        m_copy->Assign(m_bitmap);
        m_copy->PixelFormat(to);
        if (m_copy->IsEmpty() || m_copy->PixelFormat() != to)
            Fail();
        m_work = m_copy.get();
    };
    // One bit per pixel is a grey image of one sample; a record that gives 1 bit with
    // colour samples writes RGB, which needs the colours and not a 1-bit copy.
    if (m_params.BitsPerSample == 1 && m_params.SamplesPerPixel == 1) {
        // The two-colour copy of the BMP writer, or the black-and-white conversion.
        TwoColourImage bits = MakeTwoColour(m_bitmap);
        if (!bits.Bits) {
            if (format != pf1g)
                Fail();
            return;
        }
        if (bits.Bits->IsEmpty() || bits.Bits->PixelFormat() != pf1g)
            Fail();
        m_copy = std::move(bits.Bits);
        m_work = m_copy.get();
        return;
    }
    // Rows cross as B, G, R, as grey or palette samples, or as the quantizer's indices of
    // B, G, R pixels; other formats go by way of a pf24RGB copy.
    const bool rows1 =
        m_params.SamplesPerPixel == 1 && (format == pf8p || format == pf8g || format == pfGray16);
    if (format != pf24RGB && !rows1)
        convertedCopy(pf24RGB);
}

void PngWriter::ChooseLayout() {
    const int32_t spp = m_params.SamplesPerPixel;
    if (spp != 1) {
        m_bitDepth = 8;
        m_layout = m_mask ? Layout::Rgba : Layout::Rgb;
        m_colorType = m_mask ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        return;
    }
    if (m_work->PixelFormat() == pf1g) {
        m_bitDepth = 1;
        m_layout = Layout::Grey1;
        m_colorType = PNG_COLOR_TYPE_GRAY;
        return;
    }
    if (m_mask && m_params.BitsPerSample >= 8 && m_work->IsGrayScale()) {
        // A grey image with transparency keeps every grey level as grey and alpha: the
        // transparent palette's 255-entry ramp would move most levels down by one.
        m_bitDepth = 8;
        m_layout = Layout::GreyAlpha;
        m_colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        return;
    }
    m_colorType = PNG_COLOR_TYPE_PALETTE;
    m_layout = Layout::Palette;
    m_bitDepth = m_params.BitsPerSample;
    if (m_mask) {
        // Entry 0 is the transparent background; the image's colours follow it.
        m_bitDepth = 8;
        const int colours =
            m_params.BitsPerSample >= 8 ? 255 : std::min(1 << m_params.BitsPerSample, 255);
        m_quantizer = std::make_unique<TColorQuantizer>(*m_work, m_palette + 1, 0, colours);
        m_palette[0] = m_params.PngBackground;
        m_paletteCount = std::min(m_quantizer->ColorCount() + 1, 256);
        return;
    }
    m_quantizer = std::make_unique<TColorQuantizer>(*m_work, m_palette, 0, 256);
    if (m_quantizer->SourceIsGray()) {
        m_colorType = PNG_COLOR_TYPE_GRAY;
        m_layout = m_bitDepth == 16 ? Layout::Grey16 : Layout::Grey8;
        return;
    }
    m_paletteCount = 256;
}

void PngWriter::SetChunks() {
    png_structp png = m_png;
    png_infop info = m_info;
    const png_uint_32 width = png_uint_32(m_bitmap.Width()),
                      height = png_uint_32(m_bitmap.Height());
    const int depth = m_bitDepth, type = m_colorType;
    const int interlace = m_params.PngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
    Library([png, info, width, height, depth, type, interlace] {
        png_set_IHDR(png, info, width, height, depth, type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
    });

    if (m_colorType == PNG_COLOR_TYPE_PALETTE) {
        png_color entries[256];
        for (int i = 0; i < m_paletteCount; ++i)
            entries[i] = {m_palette[i].rgbtRed, m_palette[i].rgbtGreen, m_palette[i].rgbtBlue};
        const int count = m_paletteCount;
        const bool transparentZero = m_mask != nullptr;
        png_color* e = entries;
        Library([png, info, e, count, transparentZero] {
            png_set_PLTE(png, info, e, count);
            if (transparentZero) {
                png_byte alpha = 0;
                png_set_tRNS(png, info, &alpha, 1, nullptr);
            }
        });
    }

    const png_uint_32 resX = PixelsPerMetre(m_params.DpiX), resY = PixelsPerMetre(m_params.DpiY);
    Library([png, info, resX, resY] { png_set_pHYs(png, info, resX, resY, PNG_RESOLUTION_METER); });

    static constexpr int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_PAETH};
    const int filter = m_params.PngFilter < 3 ? kFilters[m_params.PngFilter] : PNG_FILTER_NONE;
    Library([png, filter] { png_set_filter(png, PNG_FILTER_TYPE_BASE, filter); });

    // The background: an index or grey level where the quantizer made the samples (with
    // transparency, entry 0 holds the background colour); otherwise 16-bit colour values,
    // which the library leaves out of an 8-bit colour image unless they are 0.
    const TBGRTriple bg = m_params.PngBackground;
    png_color_16 background{};
    bool writeBackground = true;
    if (m_quantizer && m_mask) {
        background.index = 0;
    } else if (m_quantizer) {
        const int index = m_quantizer->ColorIndex(PackedRGB(bg));
        const bool valid =
            index >= 0 &&
            (m_colorType == PNG_COLOR_TYPE_GRAY ? index < 256 : index < m_paletteCount);
        writeBackground = valid;
        background.index = png_byte(std::clamp(index, 0, 255));
        background.gray = png_uint_16(m_bitDepth == 16 ? index << 8 : index);
    } else if (m_layout == Layout::GreyAlpha) {
        background.gray = png_uint_16(GrayOf(bg) * 257);
    } else {
        background.red = png_uint_16(bg.rgbtRed * 257);
        background.green = png_uint_16(bg.rgbtGreen * 257);
        background.blue = png_uint_16(bg.rgbtBlue * 257);
    }
    if (writeBackground) {
        png_color_16* b = &background;
        Library([png, info, b] { png_set_bKGD(png, info, b); });
    }

    const int level = m_params.PngCompression;
    const bool bgr = m_layout == Layout::Rgb || m_layout == Layout::Rgba;
    Library([png, level, bgr] {
        png_set_compression_level(png, level);
        if (bgr)
            png_set_bgr(png);
    });

    const size_t pairs = std::min(m_params.PngTextKeys.size(), m_params.PngTextValues.size());
    std::vector<png_text> text;
    for (size_t i = 0; i < pairs; ++i) {
        if (!UsableKeyword(m_params.PngTextKeys[i]))
            continue;
        png_text& t = text.emplace_back();
        t.compression = PNG_TEXT_COMPRESSION_NONE;
        t.key = const_cast<char*>(m_params.PngTextKeys[i].c_str());
        t.text = const_cast<char*>(m_params.PngTextValues[i].c_str());
        t.text_length = m_params.PngTextValues[i].size();
    }
    if (!text.empty()) {
        png_text* t = text.data();
        const int n = int(text.size());
        Library([png, info, t, n] { png_set_text(png, info, t, n); });
    }
}

// The source's colour profile (IccProfile) as an iCCP chunk, between the header and the
// palette, so that a wide-gamut photo keeps its colours. The library would refuse a
// profile it finds malformed with an error that fails the whole save; the chunk is
// written as it stands instead, when it has an ICC header whose colour space suits the
// image (grey or RGB).
void PngWriter::WriteColourProfile() {
    const std::vector<uint8_t>& profile = m_params.IccProfile;
    constexpr size_t kHeaderSize = 128, kSpaceAt = 16;
    if (profile.size() < kHeaderSize)
        return;
    const bool grey = (m_colorType & PNG_COLOR_MASK_COLOR) == 0;
    if (std::memcmp(profile.data() + kSpaceAt, grey ? "GRAY" : "RGB ", 4) != 0)
        return;
    // Name, a zero, compression method 0, then the zlib stream of the profile.
    static constexpr char kName[] = "ICC profile";
    uLongf packedSize = compressBound(uLong(profile.size()));
    std::vector<uint8_t> data(sizeof kName + 1 + packedSize);
    std::memcpy(data.data(), kName, sizeof kName);
    data[sizeof kName] = 0;
    const int level = std::clamp(m_params.PngCompression, 0, 9);
    if (compress2(data.data() + sizeof kName + 1, &packedSize, profile.data(), uLong(profile.size()),
                  level) != Z_OK)
        return;
    data.resize(sizeof kName + 1 + packedSize);
    png_structp png = m_png;
    const png_byte* bytes = data.data();
    const size_t length = data.size();
    Library([png, bytes, length] {
        static constexpr png_byte kType[5] = {'i', 'C', 'C', 'P', 0};
        png_write_chunk(png, kType, bytes, length);
    });
}

// The row in the file's layout: the buffer row itself where it already is, else built in
// m_row.
const uint8_t* PngWriter::PrepareRow(int y) {
    const TImageBuffer& work = *m_work;
    const uint8_t* source = work.RowPointer(y);
    const int width = work.Width();
    const TPixelFormatKind format = work.PixelFormat();
    uint8_t* out = m_row.data();
    switch (m_layout) {
        case Layout::Grey1:
        case Layout::Rgb:
            return source;
        case Layout::Rgba: {
            const uint8_t* alpha = m_mask->RowPointer(y);
            for (int x = 0; x < width; ++x, source += 3, out += 4) {
                std::memcpy(out, source, 3);
                out[3] = alpha[x];
            }
            return m_row.data();
        }
        case Layout::GreyAlpha: {
            const uint8_t* alpha = m_mask->RowPointer(y);
            for (int x = 0; x < width; ++x, out += 2) {
                out[0] = format == pf24RGB ? source[3 * x] : work.PixelAsRGB(x, y).rgbtRed;
                out[1] = alpha[x];
            }
            return m_row.data();
        }
        case Layout::Grey8:
        case Layout::Grey16: {
            if (format == pf8g && m_layout == Layout::Grey8)
                return source;
            const int step = m_layout == Layout::Grey16 ? 2 : 1;
            for (int x = 0; x < width; ++x, out += step) {
                // The quantizer's grey index of a colour; the grey level of grey samples.
                out[0] = format == pf24RGB
                             ? uint8_t(m_quantizer->ColorIndex(PackedRGB(
                                   {source[3 * x], source[3 * x + 1], source[3 * x + 2]})))
                             : work.PixelAsRGB(x, y).rgbtRed;
                if (step == 2)
                    out[1] = 0;
            }
            return m_row.data();
        }
        case Layout::Palette: {
            if (format == pf8p && !m_mask)
                return source;
            const uint8_t* alpha = m_mask ? m_mask->RowPointer(y) : nullptr;
            const int last = m_mask ? 255 : std::max(m_paletteCount - 1, 0);
            for (int x = 0; x < width; ++x) {
                if (alpha && alpha[x] != 255) {
                    out[x] = 0;  // transparent: the background entry
                    continue;
                }
                const TBGRTriple colour =
                    format == pf24RGB
                        ? TBGRTriple{source[3 * x], source[3 * x + 1], source[3 * x + 2]}
                        : work.PixelAsRGB(x, y);
                const int index = m_quantizer->ColorIndex(PackedRGB(colour)) + (alpha ? 1 : 0);
                out[x] = uint8_t(std::clamp(index, 0, last));
            }
            return m_row.data();
        }
    }
    return source;
}

void PngWriter::Write() {
    if (m_bitmap.IsEmpty() || m_bitmap.Width() == 0 || m_bitmap.Height() == 0)
        Fail();
    m_png = detail::CreatePngWrite(m_err);
    if (!m_png)
        Fail();
    png_structp png = m_png;
    png_infop* infoOut = &m_info;
    Library([png, infoOut] { *infoOut = png_create_info_struct(png); });
    if (!m_info)
        Fail();
    detail::SetPngWriteStream(m_png, m_link);

    int32_t& bps = m_params.BitsPerSample;
    if (m_params.SamplesPerPixel == 1 && bps != 1 && bps != 8 && bps != 16)
        bps = 8;
    ChooseWorkingBuffer();
    ChooseLayout();
    SetChunks();

    png_infop info = m_info;
    Library([png, info] { png_write_info_before_PLTE(png, info); });
    WriteColourProfile();
    int passes = 1;
    int* passesOut = &passes;
    Library([png, info, passesOut] {
        png_write_info(png, info);
        *passesOut = png_set_interlace_handling(png);
    });
    try {
        m_row.assign(size_t(m_bitmap.Width()) * 4, 0);
    } catch (const std::bad_alloc&) {
        Fail();
    }

    const int height = m_bitmap.Height();
    m_progress.Start(int64_t(height) * passes);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            png_const_bytep row = PrepareRow(y);
            Library([png, row] { png_write_row(png, row); });
            m_progress.Step();
            if (m_progress.IsAborting())
                return;
        }
    }
    Library([png, info] { png_write_end(png, info); });
}

}  // namespace

void WritePngStream(TStream& stream, const TImageBuffer& bitmap, TImageParams& params,
                    const TPixelMask* alphaMask, TProgressRec& progress) {
    PngWriter writer(stream, bitmap, params, alphaMask, progress);
    writer.Write();
}

void WritePngCodec(TWriteContext& context) {
    const TImageBuffer* alpha = context.Bitmap.AlphaIfAny();
    TPixelMask mask;
    // A fully opaque alpha writes like none: no copy is needed for it.
    if (alpha && !alpha->FullyOpaque) {
        alpha->CopyToPixelMask(mask);
        mask.FullyOpaque = false;
    }
    WritePngStream(context.Stream, context.Bitmap, context.Params,
                   alpha && !alpha->FullyOpaque ? &mask : nullptr, context.Progress);
}

bool PngKeepsAlpha(const TImageBuffer&, const TImageParams& params) {
    return !(params.BitsPerSample == 1 && params.SamplesPerPixel == 1);
}

}  // namespace morvane
