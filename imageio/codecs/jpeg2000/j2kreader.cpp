#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "byteorder.h"
#include "checkedsize.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "j2kcodec.h"
#include "openjpegglue.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr int32_t kDpi = 300;
// The most buffer bytes (ours and the library's) one byte of code stream may ask for
// before an image is refused as larger than its data: flat areas cost next to nothing
// in JPEG 2000, so the bound is generous.
constexpr uint64_t kMaxExpansion = 1 << 16;

// The signature box of a JP2 file (ISO/IEC 15444-1, I.5.1) or a code stream's SOC and SIZ
// markers; anything else is no JPEG 2000 data.
bool DetectFormat(TStream& stream, J2kFormat& format) {
    const int64_t start = stream.Position();
    uint8_t head[12] = {};
    const size_t got = stream.Read(head, sizeof head);
    stream.Seek(start);
    if (got >= 12 && Be32(head) == 12 && Be32(head + 4) == 0x6A502020 &&
        Be32(head + 8) == 0x0D0A870A) {
        format = J2kFormat::Jp2;
        return true;
    }
    if (got >= 4 && Be16(head) == 0xFF4F && Be16(head + 2) == 0xFF51) {
        format = J2kFormat::CodeStream;
        return true;
    }
    return false;
}

enum class Kind { Grey, Rgb, YCbCr };

// The components read and what they are; false for a colour space we do not read.
bool Choose(const J2kImage& image, Kind& kind, std::vector<int>& chosen) {
    std::vector<int> colour;
    for (size_t i = 0; i < image.Components.size(); ++i) {
        if (!image.Components[i].Alpha)
            colour.push_back(int(i));
    }
    J2kColourSpace space = image.ColourSpace;
    // A code stream has no colour space; an ICC profile names one we take by count.
    if (space == J2kColourSpace::Unspecified ||
        (space == J2kColourSpace::Other && image.IccProfile))
        space = colour.size() >= 3 ? J2kColourSpace::Rgb : J2kColourSpace::Grey;
    switch (space) {
        case J2kColourSpace::Grey:
            kind = Kind::Grey;
            break;
        case J2kColourSpace::Rgb:
            kind = Kind::Rgb;
            break;
        case J2kColourSpace::YCbCr:
            kind = Kind::YCbCr;
            break;
        default:
            return false;
    }
    const size_t needed = kind == Kind::Grey ? 1 : 3;
    if (colour.size() < needed)
        return false;
    chosen.assign(colour.begin(), colour.begin() + ptrdiff_t(needed));
    return true;
}

bool ImageSize(const J2kImage& image, int32_t& width, int32_t& height) {
    if (image.X1 <= image.X0 || image.Y1 <= image.Y0)
        return false;
    const uint32_t w = image.X1 - image.X0, h = image.Y1 - image.Y0;
    if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX))
        return false;
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// Whether a component can be read at all: a sane step, precision and size.
bool UsableGeometry(const J2kComponent& c) {
    return c.Dx >= 1 && c.Dy >= 1 && c.Precision >= 1 && c.Precision <= 32 && c.Width >= 1 &&
           c.Height >= 1;
}

// One chosen component, ready for row-by-row reading: the sample index of every column
// and row of the image, and the shift that keeps the top 8 bits of a sample.
struct Plane {
    const int32_t* Data = nullptr;
    size_t Stride = 0;
    std::vector<uint32_t> Column;
    std::vector<uint32_t> Row;
    int Shift = 0;

    // Sample index on one axis: the sample at or before the pixel; a pixel before the
    // component's first sample (or past its last) takes the first.
    static std::vector<uint32_t> Indices(uint32_t imageOrigin, int32_t count, uint32_t step,
                                         uint32_t first, uint32_t samples) {
        std::vector<uint32_t> indices(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            const int64_t at = (int64_t(imageOrigin) + i) / step - int64_t(first);
            indices[size_t(i)] = at < 0 || at >= int64_t(samples) ? 0 : uint32_t(at);
        }
        return indices;
    }

    Plane(const J2kImage& image, const J2kComponent& c, int32_t width, int32_t height)
        : Data(c.Data),
          Stride(c.Width),
          Column(Indices(image.X0, width, c.Dx, c.X0, c.Width)),
          Row(Indices(image.Y0, height, c.Dy, c.Y0, c.Height)),
          Shift(32 - int(c.Precision)) {}

    const int32_t* RowOf(int32_t y) const { return Data + size_t(Row[size_t(y)]) * Stride; }
    // The 8 most significant bits of the sample's precision, taken as an unsigned value.
    uint8_t Top8(int32_t v) const { return uint8_t(uint64_t(uint32_t(v) << Shift) >> 24); }
};

// YCbCr to RGB: R = Y + 1.402 Cr, G = Y - 0.714136 Cr - 0.344136 Cb, B = Y + 1.772 Cb, with
// the chrominance offset by 128; each product rounded through a table built once.
struct YccTables {
    std::array<int, 256> CrRed{}, CrGreen{}, CbGreen{}, CbBlue{};
    YccTables() {
        constexpr double kRed = 0.299, kBlue = 0.114, kGreen = 0.587;
        const double crRed = 2 - 2 * kRed, cbBlue = 2 - 2 * kBlue;
        const double crGreen = kRed * crRed / kGreen, cbGreen = kBlue * cbBlue / kGreen;
        for (int i = 0; i < 256; ++i) {
            const double d = i - 128;
            CrRed[size_t(i)] = int(std::nearbyint(crRed * d));
            CrGreen[size_t(i)] = int(std::nearbyint(crGreen * d));
            CbGreen[size_t(i)] = int(std::nearbyint(cbGreen * d));
            CbBlue[size_t(i)] = int(std::nearbyint(cbBlue * d));
        }
    }
};

const YccTables& Ycc() {
    static const YccTables tables;
    return tables;
}

uint8_t Clamp8(int v) {
    return uint8_t(std::clamp(v, 0, 255));
}

void Convert(const J2kImage& image, const std::vector<int>& chosen, Kind kind,
             TImageBuffer& bitmap, TProgressRec& progress) {
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    std::vector<Plane> planes;
    for (int index : chosen)
        planes.emplace_back(image, image.Components[size_t(index)], width, height);
    const bool oneBit = bitmap.PixelFormat() == pf1g;
    const YccTables& ycc = Ycc();
    progress.Start(height);
    for (int32_t y = 0; y < height; ++y) {
        if (progress.IsAborting())
            return;
        uint8_t* out = bitmap.RowPointer(y);
        if (oneBit) {
            const Plane& p = planes[0];
            const int32_t* src = p.RowOf(y);
            std::memset(out, 0, size_t(bitmap.RowLen()));
            for (int32_t x = 0; x < width; ++x) {
                if (p.Top8(src[p.Column[size_t(x)]]) != 0)
                    out[x / 8] = uint8_t(out[x / 8] | 0x80 >> (x % 8));
            }
        } else if (kind == Kind::Grey) {
            const Plane& p = planes[0];
            const int32_t* src = p.RowOf(y);
            for (int32_t x = 0; x < width; ++x, out += 3)
                out[0] = out[1] = out[2] = p.Top8(src[p.Column[size_t(x)]]);
        } else {
            const Plane &p0 = planes[0], &p1 = planes[1], &p2 = planes[2];
            const int32_t *s0 = p0.RowOf(y), *s1 = p1.RowOf(y), *s2 = p2.RowOf(y);
            for (int32_t x = 0; x < width; ++x, out += 3) {
                const uint8_t a = p0.Top8(s0[p0.Column[size_t(x)]]);
                const uint8_t b = p1.Top8(s1[p1.Column[size_t(x)]]);
                const uint8_t c = p2.Top8(s2[p2.Column[size_t(x)]]);
                if (kind == Kind::Rgb) {
                    out[0] = c;
                    out[1] = b;
                    out[2] = a;
                } else {  // Y, Cb, Cr
                    out[0] = Clamp8(a + ycc.CbBlue[b]);
                    out[1] = Clamp8(a - ycc.CrGreen[c] - ycc.CbGreen[b]);
                    out[2] = Clamp8(a + ycc.CrRed[c]);
                }
            }
        }
        progress.Step();
    }
}

void ReadJ2000(TStream& stream, TImageBuffer& bitmap, TImageParams& params, bool paramsOnly,
               TProgressRec& progress) {
    J2kFormat format;
    if (!DetectFormat(stream, format)) {
        progress.Abort();
        return;
    }
    const uint64_t dataBytes = uint64_t(std::max<int64_t>(stream.Remaining(), 0));
    Kind kind = Kind::Grey;
    std::vector<int> chosen;
    int32_t width = 0, height = 0;
    // Before a sample is decoded: the colour space, the geometry of every component read,
    // and the memory the image needs against the data it comes from.
    auto accept = [&](const J2kImage& image) {
        if (!ImageSize(image, width, height) || !Choose(image, kind, chosen))
            return false;
        for (int index : chosen) {
            if (!UsableGeometry(image.Components[size_t(index)]))
                return false;
        }
        if (paramsOnly)
            return true;
        uint64_t bytes = *CheckedImageBytes(int64_t(width) * 3, height);
        for (const J2kComponent& c : image.Components) {
            const auto samples = CheckedMul(uint64_t(c.Width), uint64_t(c.Height));
            const auto sum = samples ? CheckedMul(*samples, 4) : std::nullopt;
            const auto total = sum ? CheckedAdd(bytes, *sum) : std::nullopt;
            if (!total)
                return false;
            bytes = *total;
        }
        return bytes <= kUnguardedImageBytes || DataCouldFill(bytes, dataBytes, kMaxExpansion);
    };
    std::string message;
    const std::unique_ptr<J2kImage> image = DecodeJ2k(stream, format, paramsOnly, accept, message);
    if (!image) {
        progress.Abort();
        return;
    }

    // A JP2 file's colour space, palette and channel definitions are applied by the
    // decoding: the components are chosen again from what it gave, and checked again.
    if (!paramsOnly) {
        int32_t decodedWidth = 0, decodedHeight = 0;
        bool usable = ImageSize(*image, decodedWidth, decodedHeight) && decodedWidth == width &&
                      decodedHeight == height && Choose(*image, kind, chosen);
        for (size_t i = 0; usable && i < chosen.size(); ++i) {
            const J2kComponent& c = image->Components[size_t(chosen[i])];
            usable = c.Data && UsableGeometry(c);
        }
        if (!usable) {
            progress.Abort();
            return;
        }
    }
    params.SamplesPerPixel = kind == Kind::Grey ? 1 : 3;
    params.BitsPerSample = int32_t(image->Components[size_t(chosen[0])].Precision);
    params.SetDpiX(kDpi);
    params.SetDpiY(kDpi);
    params.ColorMap.clear();
    params.ColorMapCount = 0;
    params.Width = params.OriginalWidth = width;
    params.Height = params.OriginalHeight = height;
    if (paramsOnly)
        return;

    const TPixelFormatKind pixelFormat =
        params.BitsPerSample == 1 && params.SamplesPerPixel == 1 ? pf1g : pf24RGB;
    if (!bitmap.Allocate(width, height, pixelFormat)) {
        progress.Abort();
        return;
    }
    bitmap.SetAlpha(nullptr);
    Convert(*image, chosen, kind, bitmap, progress);
}

}  // namespace

void ReadJ2000Stream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                     bool paramsOnly, TProgressRec& progress) {
    try {
        ReadJ2000(stream, bitmap, params, paramsOnly, progress);
    } catch (const EStreamError&) {
        progress.Abort();
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

void ReadJ2000Codec(TReadContext& context) {
    ReadJ2000Stream(context.Stream, context.Bitmap, context.Params, context.ParamsOnly,
                    context.Progress);
}

}  // namespace morvane
