// Files of the TIFF writer read back by libtiff (Debian's libtiff-tools: tiff2rgba) and
// by Pillow: every compression of the job's list over every layout the writer chooses
// must give the pixels written (lossless ones exactly, JPEG within a bound).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codecs/tiff/tifftags.h"
#include "codecs/tiff/tiffwriter.h"
#include "colorconv.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "streams.h"
#include "tempdir.h"
#include "tiffprobe.h"

namespace morvane {
namespace {

using namespace tiff;

bool Have(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct Rgba {
    int r = 0, g = 0, b = 0, a = 255;
};

// What libtiff's RGBA interface makes of a file: top row first.
struct Decoded {
    int width = 0, height = 0;
    std::vector<Rgba> pixels;
    std::string error;
    const Rgba& At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

std::string Quote(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

Decoded Tiff2Rgba(const test::TempDir& dir, const std::filesystem::path& in) {
    Decoded d;
    const auto out = dir / "rgba.tif", err = dir / "err.txt";
    std::filesystem::remove(out);
    const std::string command =
        "tiff2rgba -c none " + Quote(in) + " " + Quote(out) + " 2>" + Quote(err);
    if (std::system(command.c_str()) != 0) {
        d.error = "tiff2rgba failed: " + test::ReadAll(err);
        return d;
    }
    test::TiffInspector tiff(test::ReadAll(out));
    const auto pages = tiff.Pages();
    if (pages.empty()) {
        d.error = "no output";
        return d;
    }
    d.width = int(pages[0].Value(kTagImageWidth));
    d.height = int(pages[0].Value(kTagImageLength));
    const std::string data = tiff.StripData(pages[0]);
    if (data.size() != size_t(d.width) * size_t(d.height) * 4) {
        d.error = "unexpected output layout";
        return d;
    }
    for (size_t i = 0; i < data.size(); i += 4)
        d.pixels.push_back(
            {uint8_t(data[i]), uint8_t(data[i + 1]), uint8_t(data[i + 2]), uint8_t(data[i + 3])});
    // libtiff warns about what it had to guess; a file of ours gives it nothing to guess.
    // Two warnings come whatever the file holds: old-style JPEG is deprecated, and the
    // fax option tags are known to libtiff only under their own compression (T4Options
    // under 3, T6Options under 4), while a fax file here carries both. The annotations
    // tag is unknown to libtiff, which says so and reads on.
    std::string warnings = test::ReadAll(err);
    for (const char* expected :
         {"OJPEGSetupDecode: Warning, Deprecated and troublesome old-style JPEG",
          "Unknown field with tag 292 ", "Unknown field with tag 293 ",
          "Unknown field with tag 32932 "}) {
        for (size_t at; (at = warnings.find(expected)) != std::string::npos;) {
            const size_t start = warnings.rfind('\n', at);
            const size_t end = warnings.find('\n', at);
            warnings.erase(start == std::string::npos ? 0 : start,
                           end == std::string::npos ? std::string::npos : end - start);
        }
    }
    if (warnings.find_first_not_of(" \n") != std::string::npos)
        d.error = "libtiff said: " + warnings;
    return d;
}

// Pillow's reading of the file as RGBA.
Decoded Pillow(const test::TempDir& dir, const std::filesystem::path& in) {
    Decoded d;
    const auto out = dir / "pillow.raw", err = dir / "pillow.txt";
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
        "im.load()\nrgba = im.convert('RGBA')\nopen(sys.argv[2], 'wb').write("
        "rgba.size[0].to_bytes(4, 'little') + rgba.size[1].to_bytes(4, 'little') + "
        "rgba.tobytes())\n";
    test::WriteBytes(dir / "pillow.py", script);
    const std::string command = "/usr/bin/python3 " + Quote(dir / "pillow.py") + " " + Quote(in) +
                                " " + Quote(out) + " 2>" + Quote(err);
    if (std::system(command.c_str()) != 0) {
        d.error = "Pillow failed: " + test::ReadAll(err);
        return d;
    }
    const std::string data = test::ReadAll(out);
    auto le = [&](size_t at) {
        return int(uint8_t(data[at]) | uint8_t(data[at + 1]) << 8 | uint8_t(data[at + 2]) << 16);
    };
    d.width = le(0);
    d.height = le(4);
    for (size_t i = 8; i + 3 < data.size(); i += 4)
        d.pixels.push_back(
            {uint8_t(data[i]), uint8_t(data[i + 1]), uint8_t(data[i + 2]), uint8_t(data[i + 3])});
    return d;
}

bool PillowReadsTiff() {
    return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

// --- the layouts ---

enum class Expect { Exact, Jpeg };

struct Layout {
    const char* name;
    int width, height;
    std::function<std::unique_ptr<TImageBuffer>(int, int)> make;
    int bits, samples;
    uint8_t photometric;
    // The colour libtiff must show for pixel (x, y) of the source.
    std::function<Rgba(const TImageBuffer&, int, int)> expected;
    bool ccitt = false;    // a 1-bit image, for the fax compressions
    bool pillow = true;    // Pillow reads this layout
    bool faxOnly = false;  // large: only the fax codings (their state ends with each strip)
};

Rgba Colour(const TImageBuffer& b, int x, int y) {
    const TBGRTriple c = b.PixelAsRGB(x, y);
    return {c.rgbtRed, c.rgbtGreen, c.rgbtBlue, 255};
}

// A photo-like image: smooth gradients with edges, so that JPEG has a fair chance.
std::unique_ptr<TImageBuffer> Photo(int w, int h) {
    return test::MakeImage(w, h, pf24RGB, [](int x, int y, int c) {
        const int v = c == 0 ? x * 2 + y : c == 1 ? 255 - y * 2 : (x + y) / 2 + ((x / 16) % 2) * 60;
        return std::clamp(v, 0, 255);
    });
}

// Exactly `colours` colours, so a palette of that size holds the image unchanged.
std::unique_ptr<TImageBuffer> FewColours(int w, int h, int colours) {
    return test::MakeImage(w, h, pf24RGB, [colours](int x, int y, int c) {
        const int i = (x / 3 + y * 5) % colours;
        return (i * (37 + c * 50) + c * 20) & 0xFF;
    });
}

std::unique_ptr<TImageBuffer> Text(int w, int h) {
    // Strokes, long runs, runs of 64 and 2560 and beyond, a black first pixel.
    return test::MakeImage(w, h, pf1g, [w](int x, int y, int) {
        if (y % 50 == 0)
            return x < 2600 ? 0 : 1;
        if (y % 50 == 1)
            return x < 64 || (x >= 128 && x < 192) ? 0 : 1;
        if (x == 0 && y % 7 == 0)
            return 0;
        return ((x / 5 + y / 3) % 7 == 0 || (x + y) % 97 < 2 || x == w - 1) ? 0 : 1;
    });
}

std::vector<Layout> Layouts() {
    auto photo = [](int w, int h) { return Photo(w, h); };
    return {
        {"Rgb8", 61, 37, photo, 8, 3, tpRgb, Colour},
        {"RgbLarge3Strips", 700, 800, photo, 8, 3, tpRgb, Colour},
        {"RgbAlpha", 61, 37,
         [](int w, int h) {
             auto b = Photo(w, h);
             for (int y = 0; y < h; ++y)
                 for (int x = 0; x < w; ++x)
                     b->Alpha()->SetPixel8(x, y, uint8_t(x * 4 + y));
             return b;
         },
         8, 3, tpRgb,
         [](const TImageBuffer& b, int x, int y) {
             // Straight alpha; libtiff's RGBA interface premultiplies it.
             Rgba c = Colour(b, x, y);
             const int a = b.AlphaIfAny()->GetPixel8(x, y);
             return Rgba{(c.r * a + 127) / 255, (c.g * a + 127) / 255, (c.b * a + 127) / 255, a};
         },
         false, false},
        {"Bilevel", 2700, 120, Text, 1, 1, tpRgb, Colour, true},
        {"BilevelTwoStrips", 2700, 3200, Text, 1, 1, tpRgb, Colour, true, false, true},
        {"Grey8", 61, 37,
         [](int w, int h) {
             return test::MakeImage(w, h, pf8g, [](int x, int y, int) { return x * 4 + y; });
         },
         8, 1, tpBlackIsZero, Colour},
        {"Grey4", 61, 37,
         [](int w, int h) {
             return test::MakeImage(w, h, pf8g, [](int x, int, int) { return (x % 16) * 17; });
         },
         4, 1, tpBlackIsZero, Colour},
        {"Grey16", 61, 37,
         [](int w, int h) {
             return test::MakeImage(w, h, pfGray16, [](int x, int y, int) { return x * 1000 + y; });
         },
         16, 1, tpBlackIsZero,
         [](const TImageBuffer& b, int x, int y) {
             const int v = b.GetPixel16(x, y) >> 8;
             return Rgba{v, v, v, 255};
         },
         false, false},  // Pillow's RGBA of 16-bit grey clips instead of scaling
        {"Palette2", 61, 37, [](int w, int h) { return FewColours(w, h, 4); }, 2, 1, tpPalette,
         Colour},
        {"Palette4", 61, 37, [](int w, int h) { return FewColours(w, h, 16); }, 4, 1, tpPalette,
         Colour},
        {"Palette8", 61, 37, [](int w, int h) { return FewColours(w, h, 200); }, 8, 1, tpPalette,
         Colour},
        {"Rgb48", 61, 37,
         [](int w, int h) {
             return test::MakeImage(w, h, pfRGB48,
                                    [](int x, int y, int c) { return x * 1000 + y * 300 + c * 7; });
         },
         16, 3, tpRgb,
         [](const TImageBuffer& b, int x, int y) {
             // libtiff's RGBA interface rounds 16-bit colour samples to 8 bits.
             const TRGB48Pixel p = b.GetPixel48(x, y);
             auto eight = [](int v) { return (v * 255 + 32767) / 65535; };
             return Rgba{eight(p.r), eight(p.g), eight(p.b), 255};
         },
         false, false},
        {"Cmyk", 61, 37,
         [](int w, int h) {
             return test::MakeImage(w, h, pfCMYK, [](int x, int y, int c) {
                 return 255 - ((x * 3 + y + c * 40) & 0xFF);
             });
         },
         8, 4, tpSeparated,
         [](const TImageBuffer& b, int x, int y) {
             // The inks written are the complements of the stored bytes; libtiff's RGBA
             // interface makes (255 - ink) x (255 - K) / 255 of them.
             const uint8_t* p = b.RowPointer(y) + size_t(x) * 4;
             const int k = p[3];
             return Rgba{p[0] * k / 255, p[1] * k / 255, p[2] * k / 255, 255};
         },
         false, false},
    };
}

struct Compression {
    const char* name;
    uint8_t kind;
    Expect expect;
    uint8_t jpegColorSpace = 2;  // TiffJpegColorSpace: 0 RGB, 1 grey, 2 YCbCr, 3 CMYK
};

const Compression kCompressions[] = {
    {"UNCOMPRESSED", tcUncompressed, Expect::Exact},
    {"CCITT1D", tcCcitt1D, Expect::Exact},
    {"G3FAX1D", tcG3Fax1D, Expect::Exact},
    {"G3FAX2D", tcG3Fax2D, Expect::Exact},
    {"G4FAX", tcG4Fax, Expect::Exact},
    {"LZW", tcLzw, Expect::Exact},
    {"OLDJPEG", tcOldJpeg, Expect::Jpeg},
    {"JPEG", tcJpeg, Expect::Jpeg},
    {"JPEG_RGB", tcJpeg, Expect::Jpeg, 0},
    {"JPEG_GREY", tcJpeg, Expect::Jpeg, 1},
    {"JPEG_CMYK", tcJpeg, Expect::Jpeg, 3},
    {"OLDJPEG_GREY", tcOldJpeg, Expect::Jpeg, 1},
    {"PACKBITS", tcPackBits, Expect::Exact},
    {"DEFLATE", tcDeflate, Expect::Exact},
};

struct Case {
    Layout layout;
    Compression compression;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Layout& l : Layouts())
        for (const Compression& c : kCompressions)
            cases.push_back({l, c});
    return cases;
}

class TiffLibtiff : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!Have("tiff2rgba"))
            GTEST_SKIP() << "tiff2rgba (libtiff-tools) is not installed";
    }
};

// JPEG's bound on these smooth images: the mean error per sample and the largest one.
constexpr double kJpegMeanError = 3.0;
constexpr int kJpegMaxError = 48;

// What JPEG's colour space makes of the colours: libjpeg's luminance for grey; for CMYK
// the inks our conversion chose, shown as libtiff's RGBA interface shows inks (uncorrected
// (255 - ink) x (255 - K) / 255).
enum class Seen { AsWritten, Grey, Inks };

void Compare(const Decoded& got, const TImageBuffer& source, const Layout& layout, Expect expect,
             Seen seen, const char* reader) {
    SCOPED_TRACE(reader);
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_EQ(got.width, source.Width());
    ASSERT_EQ(got.height, source.Height());
    int64_t total = 0, count = 0;
    int worst = 0, reported = 0;
    for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
            Rgba want = layout.expected(source, x, y);
            if (seen == Seen::Grey) {
                const int l = int(std::lround(0.299 * want.r + 0.587 * want.g + 0.114 * want.b));
                want = {l, l, l, want.a};
            } else if (seen == Seen::Inks) {
                const TCMYKBytes c = RGBToCMYK(uint8_t(want.r), uint8_t(want.g), uint8_t(want.b));
                want = {c.c * c.k / 255, c.m * c.k / 255, c.y * c.k / 255, want.a};
            }
            const Rgba& have = got.At(x, y);
            const int diff[4] = {std::abs(want.r - have.r), std::abs(want.g - have.g),
                                 std::abs(want.b - have.b), std::abs(want.a - have.a)};
            for (int d : diff) {
                total += d;
                ++count;
                worst = std::max(worst, d);
            }
            if (expect == Expect::Exact && *std::max_element(diff, diff + 4) > 0 && reported++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": want " << want.r << " " << want.g
                              << " " << want.b << " " << want.a << ", got " << have.r << " "
                              << have.g << " " << have.b << " " << have.a;
        }
    }
    if (expect == Expect::Jpeg) {
        EXPECT_LE(double(total) / double(count), kJpegMeanError);
        EXPECT_LE(worst, kJpegMaxError);
    }
}

TEST_P(TiffLibtiff, ReadsBackThePixelsWritten) {
    const Layout& layout = GetParam().layout;
    const Compression& compression = GetParam().compression;
    const bool ccittKind = compression.kind >= tcCcitt1D && compression.kind <= tcG4Fax;
    // The fax codings are for 1-bit images (others fall back to uncompressed, which the
    // layout table covers); the JPEG ones for photos; the large images for the coders
    // that have strips to cross.
    if (ccittKind && !layout.ccitt)
        GTEST_SKIP() << "fax coding of a non-bilevel image";
    if (layout.faxOnly && !ccittKind)
        GTEST_SKIP() << "strips of the other coders: RgbLarge";
    if (compression.expect == Expect::Jpeg && std::string(layout.name) != "Rgb8")
        GTEST_SKIP() << "JPEG is checked on the photo";
    auto source = layout.make(layout.width, layout.height);
    TImageParams params;
    params.BitsPerSample = layout.bits;
    params.SamplesPerPixel = layout.samples;
    params.TiffPhotometric = layout.photometric;
    params.TiffCompression = compression.kind;
    params.TiffJpegQuality = 90;
    params.TiffJpegColorSpace = compression.jpegColorSpace;
    const Seen seen = compression.expect != Expect::Jpeg ? Seen::AsWritten
                      : compression.jpegColorSpace == 1  ? Seen::Grey
                      : compression.jpegColorSpace == 3  ? Seen::Inks
                                                         : Seen::AsWritten;
    test::TempDir dir;
    const auto file = dir / "ours.tif";
    for (int fillOrder : {1, 2}) {
        if (fillOrder == 2 && (!ccittKind || layout.faxOnly))
            break;
        SCOPED_TRACE("FillOrder " + std::to_string(fillOrder));
        params.TiffFillOrder = fillOrder;
        {
            TWideFileStream stream(file, TWideFileStream::Mode::Create);
            std::atomic<bool> aborting{false};
            TProgressRec progress;
            progress.Aborting = &aborting;
            ASSERT_EQ(WriteTiffStream(stream, false, source.get(), progress, params), 1);
            ASSERT_FALSE(aborting);
        }
        Compare(Tiff2Rgba(dir, file), *source, layout, compression.expect, seen, "tiff2rgba");
        if (layout.pillow && PillowReadsTiff() && compression.kind != tcOldJpeg)
            Compare(Pillow(dir, file), *source, layout, compression.expect, seen, "Pillow");
    }
}

INSTANTIATE_TEST_SUITE_P(Written, TiffLibtiff, testing::ValuesIn(Cases()), [](const auto& info) {
    return std::string(info.param.layout.name) + "_" + info.param.compression.name;
});

// The annotations tag belongs to one maker's software; libtiff must still list it with
// its bytes and read the image beside it.
TEST(TiffLibtiffTags, AnnotationsLeaveTheFileReadable) {
    if (!Have("tiffdump") || !Have("tiff2rgba"))
        GTEST_SKIP() << "libtiff-tools is not installed";
    const Layout layout = Layouts().front();  // Rgb8
    auto source = layout.make(layout.width, layout.height);
    TImageParams params;
    params.ImageAnnotations = {1, 2, 3, 250, 251, 252};
    test::TempDir dir;
    const auto file = dir / "annotated.tif";
    {
        TWideFileStream stream(file, TWideFileStream::Mode::Create);
        std::atomic<bool> aborting{false};
        TProgressRec progress;
        progress.Aborting = &aborting;
        ASSERT_EQ(WriteTiffStream(stream, false, source.get(), progress, params), 1);
    }
    const auto dump = dir / "dump.txt";
    ASSERT_EQ(std::system(("tiffdump " + Quote(file) + " >" + Quote(dump) + " 2>&1").c_str()), 0);
    EXPECT_NE(test::ReadAll(dump).find("32932 (0x80a4) BYTE (1) 6<0x1 0x2 0x3 0xfa 0xfb 0xfc>"),
              std::string::npos)
        << test::ReadAll(dump);
    Compare(Tiff2Rgba(dir, file), *source, layout, Expect::Exact, Seen::AsWritten, "tiff2rgba");
}

}  // namespace
}  // namespace morvane
