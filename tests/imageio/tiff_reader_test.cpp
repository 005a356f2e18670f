/*
 * Tests for the TIFF reader, run on small TIFF files that a TiffBuilder assembles in memory. Load
 * wraps the bytes in a memory stream, passes them to TImageIO::LoadTiffStream and copies the io's
 * Aborting flag. Pixels flattens the result into RGB triples in row-major order, so whole images
 * compare as one vector. Reader options such as TiffImageIndex, TiffSubIndex or NativePixelFormat
 * are set on the io before Load, and the tests read the filled-in params afterwards.
 * Malformed-input tests accept either an abort or a non-empty image, never a successful load with
 * nothing in it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/jpeg/jpegcodec.h"
#include "codecs/tiff/tiffreader.h"
#include "compress/lzw.h"
#include "heappeak.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"
#include "tempdir.h"
#include "tiffbuilder.h"

namespace morvane {
namespace {

using test::TiffBuilder;

// Tags and values the fixtures use (TIFF 6.0).
constexpr uint16_t kWidth = 256, kLength = 257, kBits = 258, kCompression = 259, kPhotometric = 262,
                   kFillOrder = 266, kStripOffsets = 273, kSamples = 277, kRowsPerStrip = 278,
                   kStripByteCounts = 279, kXResolution = 282, kYResolution = 283, kPlanar = 284,
                   kUnit = 296, kPredictor = 317, kColorMap = 320, kTileWidth = 322,
                   kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325, kSubIfds = 330,
                   kExtraSamples = 338, kOrientation = 274, kSubsampling = 530;
// PhotometricInterpretation values, passed as the photometric argument of TiffBuilder::Image.
constexpr uint16_t kWhiteIsZero = 0, kBlackIsZero = 1, kRgb = 2, kPalette = 3, kCmyk = 5,
                   kYCbCr = 6, kLab = 8;

// Loads `file` through the frame's TIFF stream loader.
struct Loaded {
    // Starts as true, so a Loaded that never went through Load reads as failed.
    bool Aborted = true;
    TImageIO io;
    // Dereferences the io's bitmap; the tests call it only after a Load.
    const TImageBuffer& Image() { return *io.IOBitmap(); }
};

// The stream is built over the vector's storage, so file must stay alive for the whole
// LoadTiffStream call.
void Load(Loaded& out, const std::vector<uint8_t>& file) {
    TMemoryStream stream(file.data(), file.size());
    out.io.LoadTiffStream(stream);
    out.Aborted = out.io.Aborting;
}

// Row-major order, y outer and x inner, so a 2 x 2 image gives (0,0), (1,0), (0,1), (1,1), the
// order the expected vectors are written in.
std::vector<TBGRTriple> Pixels(const TImageBuffer& image) {
    std::vector<TBGRTriple> pixels;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x)
            pixels.push_back(image.PixelAsRGB(x, y));
    }
    return pixels;
}

// TBGRTriple's fields run blue, green, red, so the arguments are reversed: Rgb(10, 20, 30) is {30,
// 20, 10}.
TBGRTriple Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return {b, g, r};
}

// zlib-compresses raw at level 9 and returns just the compressed bytes, for strips and tiles
// tagged as deflate.
std::vector<uint8_t> Deflated(const std::vector<uint8_t>& raw) {
    // compressBound gives the worst-case output size, so one compress2 call always has room;
    // compress2 then sets size to the bytes it wrote, and resize trims to that.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9);
    out.resize(size);
    return out;
}

// --- byte order, pages, directories ---

// A 2 x 2 RGB image and a 16-bit grey one, each in both byte orders.
std::vector<uint8_t> RgbAndGrey16(bool little) {
    // The flag picks the byte order of the header and of every multi-byte field the builder
    // writes.
    TiffBuilder t(little);
    // Three 8-bit samples per pixel, chunky and row-major: 12 bytes for 2 x 2 pixels.
    t.Image(2, 2, 3, 8, kRgb, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30});
    // Starts the second directory; the image added next belongs to it.
    t.NextPage();
    // 16-bit samples in the file's order: 0x1234 and 0xABCD.
    t.Image(2, 1, 1, 16, kBlackIsZero,
            little ? std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}
                   : std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD});
    return t.Build();
}

// Both pages are loaded from both byte orders and must decode to the same pixels, while
// TiffLittleEndian reports which order the header declared.
TEST(TiffReader, BigEndianReadsLikeItsLittleEndianTwin) {
    for (int page = 0; page < 2; ++page) {
        Loaded ii, mm;
        ii.io.Params().TiffImageIndex = page;
        mm.io.Params().TiffImageIndex = page;
        Load(ii, RgbAndGrey16(true));
        Load(mm, RgbAndGrey16(false));
        ASSERT_FALSE(ii.Aborted);
        ASSERT_FALSE(mm.Aborted);
        EXPECT_EQ(Pixels(ii.Image()), Pixels(mm.Image()));
        EXPECT_TRUE(ii.io.Params().TiffLittleEndian);
        EXPECT_FALSE(mm.io.Params().TiffLittleEndian);
    }
    // No TiffImageIndex is set, so the first page loads: the RGB image.
    Loaded rgb;
    Load(rgb, RgbAndGrey16(false));
    EXPECT_EQ(Pixels(rgb.Image()), (std::vector<TBGRTriple>{Rgb(255, 0, 0), Rgb(0, 255, 0),
                                                            Rgb(0, 0, 255), Rgb(10, 20, 30)}));
    Loaded grey;
    grey.io.Params().TiffImageIndex = 1;
    Load(grey, RgbAndGrey16(false));
    // 16-bit grey is reduced by its high byte: 0x1234 gives 0x12 and 0xABCD gives 0xAB, in either
    // byte order.
    EXPECT_EQ(Pixels(grey.Image()),
              (std::vector<TBGRTriple>{Rgb(0x12, 0x12, 0x12), Rgb(0xAB, 0xAB, 0xAB)}));
}

// Page n is n + 1 pixels wide and its first pixel is 10 * (n + 1), so a loaded image shows which
// page was read.
std::vector<uint8_t> ThreePages() {
    TiffBuilder t;
    t.Image(1, 1, 1, 8, kBlackIsZero, {10});
    t.NextPage().Image(2, 1, 1, 8, kBlackIsZero, {20, 21});
    t.NextPage().Image(3, 1, 1, 8, kBlackIsZero, {30, 31, 32});
    return t.Build();
}

TEST(TiffReader, PageIndexSelectsThePageAndEveryPageIsCounted) {
    for (int page = 0; page < 3; ++page) {
        Loaded l;
        l.io.Params().TiffImageIndex = page;
        Load(l, ThreePages());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(l.Image().Width(), page + 1);
        EXPECT_EQ(l.Image().PixelAsRGB(0, 0).rgbtRed, 10 * (page + 1));
        // The count covers the whole chain whichever page was asked for.
        EXPECT_EQ(l.io.Params().TiffImageCount, 3);
    }
    Loaded beyond;
    // Index 3 is one past the last page: the load aborts, but the chain is still walked and
    // counted.
    beyond.io.Params().TiffImageIndex = 3;
    Load(beyond, ThreePages());
    EXPECT_TRUE(beyond.Aborted);
    EXPECT_EQ(beyond.io.Params().TiffImageCount, 3);
}

// Each case makes directory `from` name directory `to` as its next one; the walk must stop at the
// repeat and count each page once.
TEST(TiffReader, DirectoryChainsThatLoopEndTheWalk) {
    struct Case {
        const char* name;
        size_t pages;
        size_t from, to;
        int count;
    };
    for (const Case& c : {Case{"self", 1, 0, 0, 1}, Case{"back to the first", 3, 2, 0, 3},
                          Case{"back to the second", 3, 2, 1, 3}}) {
        SCOPED_TRACE(c.name);
        TiffBuilder t;
        for (size_t i = 0; i < c.pages; ++i) {
            if (i > 0)
                t.NextPage();
            // Each page's one pixel holds its own index.
            t.Image(1, 1, 1, 8, kBlackIsZero, {uint8_t(i)});
        }
        t.LinkTo(c.from, c.to);
        Loaded l;
        // Asks for the last page, so the walk must reach it before it meets the loop.
        l.io.Params().TiffImageIndex = int32_t(c.pages - 1);
        Load(l, t.Build());
        EXPECT_FALSE(l.Aborted);
        EXPECT_EQ(l.io.Params().TiffImageCount, c.count);
    }
}

// The offset of the second directory: the first directory's next-directory field.
uint32_t SecondDirectory(const std::vector<uint8_t>& file) {
    // Bytes 4 to 7 of the header hold the first directory's offset; all fields here are decoded
    // little-endian, so this helper fits only little-endian files.
    const uint32_t first = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
    // A directory is a 2-byte entry count, 12 bytes per entry, then the 4-byte next offset: with
    // the first directory at 8 and 10 entries, the field is at 8 + 2 + 120 = 130.
    const size_t next = first + 2 + size_t(file[first] | file[first + 1] << 8) * 12;
    return file[next] | file[next + 1] << 8 | file[next + 2] << 16 | uint32_t(file[next + 3]) << 24;
}

TEST(TiffReader, SubIfdReplacesThePageAndMayPointAtItself) {
    // Both directories carry a SubIFDs entry with the same value, so page 0 points at the second
    // directory and the second directory points at itself.
    auto build = [](uint32_t sub) {
        TiffBuilder t;
        t.Image(1, 1, 1, 8, kBlackIsZero, {1});
        // Type 4 is LONG; one value, the sub-directory's offset.
        t.Raw(kSubIfds, 4, 1, sub);
        t.NextPage().Image(2, 1, 1, 8, kBlackIsZero, {50, 60});
        t.Raw(kSubIfds, 4, 1, sub);  // the sub-image names itself as its own sub-image
        return t.Build();
    };
    // Built once with 0 to learn where the second directory lands, then again with that offset;
    // writing a different LONG value does not move any directory.
    const std::vector<uint8_t> file = build(SecondDirectory(build(0)));
    // Index -1 asks for no sub-image, 0 for the first one and 1 for a sub-image that is not there.
    for (int index : {-1, 0, 1}) {
        Loaded l;
        l.io.Params().TiffSubIndex = index;
        Load(l, file);
        ASSERT_FALSE(l.Aborted);
        // The width tells the pages apart: 2 for the sub-image, 1 for the main page, which index 1
        // falls back to.
        EXPECT_EQ(l.Image().Width(), index == 0 ? 2 : 1);  // index 1 does not exist
    }
}

// --- tags and their defaults ---

TEST(TiffReader, ResolutionPerCentimetreBecomesDotsPerInch) {
    TiffBuilder t;
    t.Image(1, 1, 1, 8, kBlackIsZero, {0});
    // Unit 3 is centimetres: 100/1 per cm gives 100 * 2.54 = 254 dpi, and 300/2 = 150 per cm gives
    // 381 dpi.
    t.Rational(kXResolution, 100, 1).Rational(kYResolution, 300, 2).Short(kUnit, {3});
    Loaded l;
    Load(l, t.Build());
    ASSERT_FALSE(l.Aborted);
    EXPECT_EQ(l.io.Params().DpiX, 254);
    EXPECT_EQ(l.io.Params().DpiY, 381);

    TiffBuilder none;
    none.Image(1, 1, 1, 8, kBlackIsZero, {0});
    Loaded d;
    Load(d, none.Build());
    EXPECT_EQ(d.io.Params().DpiX, 300);  // no resolution: the default
}

TEST(TiffReader, BilevelWithoutPhotometricIsWhiteIsZero) {
    TiffBuilder t;
    // One 1-bit sample per pixel, most significant bit first: the byte holds pixels 0 to 3 as 0
    // bits and 4 to 7 as 1 bits.
    t.Image(8, 1, 1, 1, kRgb, {0b00001111});
    Loaded l;
    Load(l, t.Build());
    ASSERT_FALSE(l.Aborted);
    ASSERT_EQ(l.Image().PixelFormat(), pf1g);
    // GetPixel1 is true for white here.
    EXPECT_TRUE(l.Image().GetPixel1(0, 0));   // 0 is white
    EXPECT_FALSE(l.Image().GetPixel1(7, 0));  // 1 is black
}

// ExtraSamples 0 marks the fourth sample as unspecified data, yet the reader still moves it into a
// separate alpha buffer and leaves the colour as stored.
TEST(TiffReader, FourSamplesWithExtraSamplesZeroGiveAlpha) {
    TiffBuilder t;
    t.Image(2, 1, 4, 8, kRgb, {10, 20, 30, 128, 40, 50, 60, 255});
    t.Short(kExtraSamples, {0});
    Loaded l;
    Load(l, t.Build());
    ASSERT_FALSE(l.Aborted);
    const TImageBuffer* alpha = l.Image().AlphaIfAny();
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->GetPixel8(0, 0), 128);
    EXPECT_EQ(alpha->GetPixel8(1, 0), 255);
    EXPECT_EQ(l.Image().PixelAsRGB(0, 0), Rgb(10, 20, 30));
}

TEST(TiffReader, ExifAndGpsDirectoriesFillTheRecord) {
    // Page 0 points at the Exif IFD (directory 1) and the GPS IFD (directory 2).
    auto build = [](uint32_t exif, uint32_t gps) {
        TiffBuilder t(false);
        t.Image(1, 1, 1, 8, kBlackIsZero, {0});
        // Tag 271 is Make; 34665 and 34853 are the Exif and GPS directory pointers, whose values
        // come in as parameters.
        t.Ascii(271, "Maker").Long(34665, {exif}).Long(34853, {gps});
        // In the Exif directory, 33434 is ExposureTime (1/250 = 0.004), 36867 DateTimeOriginal and
        // 36864 ExifVersion.
        t.NextPage().Rational(33434, 1, 250).Ascii(36867, "2024:01:02 03:04:05");
        t.Undefined(36864, {'0', '2', '3', '0'});
        // In the GPS directory, tag 1 is GPSLatitudeRef and tag 0 GPSVersionID.
        t.NextPage().Ascii(1, "N").Byte(0, {2, 2, 0, 0});
        // The chain ends after directory 0, so the Exif and GPS directories are reached only
        // through their pointers and are not counted as pages.
        t.EndChainAt(0);
        return t;
    };
    // The probe is built with zero pointers only to learn the directory offsets; the real file has
    // the same layout, with only the pointer values changed.
    const TiffBuilder probe = build(0, 0);
    const std::vector<uint8_t> file =
        build(probe.DirectoryOffset(1), probe.DirectoryOffset(2)).Build();
    Loaded l;
    Load(l, file);
    ASSERT_FALSE(l.Aborted);
    const TImageParams& p = l.io.Params();
    EXPECT_TRUE(p.HasExif);
    EXPECT_EQ(p.TiffImageCount, 1);
    EXPECT_EQ(p.EXIF_Make, "Maker");
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.004);
    EXPECT_EQ(p.EXIF_DateTimeOriginal, "2024:01:02 03:04:05");
    EXPECT_EQ(p.EXIF_ExifVersion, "0230");
    EXPECT_EQ(p.GPS_LatitudeRef, "N");
    EXPECT_EQ(p.GPS_VersionID, (std::vector<int32_t>{2, 2, 0, 0}));
}

// --- the converted layouts ---

struct LayoutCase {
    const char* name;
    uint32_t width;
    uint16_t samples, bits, photometric;
    std::vector<uint8_t> data;
    std::vector<TBGRTriple> expected;
    // ColorMap values: all red entries, then all green, then all blue, each list 2^bits long.
    std::vector<uint16_t> colorMap = {};
    // ExtraSamples values, one per sample beyond the colour ones.
    std::vector<uint16_t> extra = {};
    // YCbCrSubSampling horizontal and vertical factors.
    std::vector<uint16_t> subsampling = {};
};

// Worked cases: 4-bit n becomes 17n (0xAB gives 170 and 187); 2-bit white-is-zero n becomes 255 -
// 85n; a 16-bit map entry k * 257 gives k, while 8-bit-sized entries such as 40 are taken as they
// are; 5-5-5 0x7CA1 splits into 31, 5 and 1, times 8, giving 248, 40 and 8; YCbCr 2 x 1 stores Y0,
// Y1, Cb, Cr per pair, and the 60 is padding past the width; associated alpha 100 turns 50, 100,
// 20 into c * 255 / 100, truncated: 127, 255, 51.
TEST(TiffReader, ConvertsEveryLayoutOfTheTable) {
    // clang-format off
    const std::vector<LayoutCase> cases = {
        {"4-bit grey spans 0..255", 16, 1, 4, kBlackIsZero,
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         {Rgb(0, 0, 0), Rgb(17, 17, 17), Rgb(34, 34, 34), Rgb(51, 51, 51), Rgb(68, 68, 68),
          Rgb(85, 85, 85), Rgb(102, 102, 102), Rgb(119, 119, 119), Rgb(136, 136, 136),
          Rgb(153, 153, 153), Rgb(170, 170, 170), Rgb(187, 187, 187), Rgb(204, 204, 204),
          Rgb(221, 221, 221), Rgb(238, 238, 238), Rgb(255, 255, 255)}},
        {"2-bit white-is-zero", 4, 1, 2, kWhiteIsZero, {0b00011011},
         {Rgb(255, 255, 255), Rgb(170, 170, 170), Rgb(85, 85, 85), Rgb(0, 0, 0)}},
        {"8-bit white-is-zero", 2, 1, 8, kWhiteIsZero, {0, 200},
         {Rgb(255, 255, 255), Rgb(55, 55, 55)}},
        {"grey and alpha", 1, 2, 8, kBlackIsZero, {77, 10}, {Rgb(77, 77, 77)}},
        {"2-bit palette", 3, 1, 2, kPalette, {0b00011000},
         {Rgb(1, 4, 7), Rgb(2, 5, 8), Rgb(3, 6, 9)},
         {1 * 257, 2 * 257, 3 * 257, 0, 4 * 257, 5 * 257, 6 * 257, 0, 7 * 257, 8 * 257, 9 * 257, 0}},
        {"colour map of 8-bit values", 1, 1, 1, kPalette, {0x80},
         {Rgb(40, 50, 60)}, {0, 40, 0, 50, 0, 60}},
        {"16-bit RGB keeps the high bytes", 1, 3, 16, kRgb, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A},
         {Rgb(0x12, 0x56, 0x9A)}},
        {"5-5-5 colour", 1, 1, 16, kRgb, {0b10100001, 0b01111100}, {Rgb(248, 40, 8)}},
        {"CIELab white", 1, 3, 8, kLab, {255, 0, 0}, {Rgb(255, 255, 255)}},
        {"YCbCr 2 x 1", 3, 3, 8, kYCbCr, {100, 200, 128, 128, 50, 60, 128, 128},
         {Rgb(100, 100, 100), Rgb(200, 200, 200), Rgb(50, 50, 50)}, {}, {}, {2, 1}},
        {"RGB with unassociated alpha among 5 samples", 1, 5, 8, kRgb, {9, 8, 7, 6, 5},
         {Rgb(9, 8, 7)}, {}, {0, 2}},
        {"RGB with associated alpha among 5 samples", 1, 5, 8, kRgb, {50, 100, 20, 0, 100},
         {Rgb(127, 255, 51)}, {}, {0, 1}},
        {"RGBA associated: colours made straight", 1, 4, 8, kRgb, {50, 100, 20, 100},
         {Rgb(127, 255, 51)}, {}, {1}},
    };
    // clang-format on
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder t;
        // Height is 1 in every case, so data is exactly one row.
        t.Image(c.width, 1, c.samples, c.bits, c.photometric, c.data);
        if (!c.colorMap.empty())
            t.Short(kColorMap, c.colorMap);
        if (!c.extra.empty())
            t.Short(kExtraSamples, c.extra);
        if (!c.subsampling.empty())
            t.Short(kSubsampling, c.subsampling);
        Loaded l;
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(Pixels(l.Image()), c.expected);
    }
}

// With NativePixelFormat set, these layouts are kept in buffers of their own formats instead of
// being converted to RGB.
TEST(TiffReader, NativeFormatsKeepTheFileSamples) {
    struct Case {
        const char* name;
        uint16_t samples, bits, photometric;
        std::vector<uint8_t> data;
        TPixelFormatKind format;
    };
    for (const Case& c : {Case{"grey", 1, 8, kBlackIsZero, {7}, pf8g},
                          Case{"16-bit grey", 1, 16, kBlackIsZero, {1, 2}, pfGray16},
                          Case{"CMYK", 4, 8, kCmyk, {0, 0, 0, 255}, pfCMYK},
                          Case{"48-bit RGB", 3, 16, kRgb, {1, 2, 3, 4, 5, 6}, pfRGB48}}) {
        SCOPED_TRACE(c.name);
        TiffBuilder t;
        t.Image(1, 1, c.samples, c.bits, c.photometric, c.data);
        Loaded l;
        l.io.NativePixelFormat(true);
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(l.Image().PixelFormat(), c.format);
    }
    TiffBuilder cmyk;
    cmyk.Image(1, 1, 4, 8, kCmyk, {0, 0, 0, 255});
    Loaded l;
    l.io.NativePixelFormat(true);
    Load(l, cmyk.Build());
    // The file's K sample of 255 lands in the buffer's fourth byte as 0, so the CMYK buffer holds
    // complemented samples.
    EXPECT_EQ(l.Image().RowPointer(0)[3], 0);  // stored complemented: full black ink is 0
}

// Each layout has no conversion and no native format, so the load must abort, not produce an
// image.
TEST(TiffReader, LayoutsOutsideTheTableAbort) {
    struct Case {
        const char* name;
        uint16_t samples, bits, photometric;
        std::vector<uint16_t> subsampling = {};
    };
    for (const Case& c :
         {Case{"12-bit grey", 1, 12, kBlackIsZero}, Case{"3-bit grey", 1, 3, kBlackIsZero},
          Case{"6-bit grey", 1, 6, kBlackIsZero}, Case{"0 bits", 1, 0, kBlackIsZero},
          Case{"33 bits", 1, 33, kBlackIsZero}, Case{"12-bit RGB", 3, 12, kRgb},
          Case{"YCbCr 2 x 2", 3, 8, kYCbCr, {2, 2}},
          Case{"palette without colour map", 1, 8, kPalette},
          Case{"65535 grey samples", 65535, 8, kBlackIsZero}}) {
        SCOPED_TRACE(c.name);
        TiffBuilder t;
        // 64 zero bytes cover a 2 x 2 image in any of these layouts; the directory, not the data,
        // decides each case.
        t.Image(2, 2, 1, c.bits, c.photometric, std::vector<uint8_t>(64, 0));
        // The later SamplesPerPixel entry carries the case's sample count in place of the 1 passed
        // to Image.
        t.Short(kSamples, {c.samples});
        if (!c.subsampling.empty())
            t.Short(kSubsampling, c.subsampling);
        Loaded l;
        Load(l, t.Build());
        EXPECT_TRUE(l.Aborted);
    }
}

// --- strips, planes, tiles and compressions ---

TEST(TiffReader, StripsPlanesAndTilesGiveTheSameImage) {
    // A 5 x 3 RGB image: pixel (x, y) has red 10x + y, green 100 + y, blue 200 - x.
    auto pixel = [](int x, int y, int k) {
        // Red 10x + y, green 100 + y, blue 200 - x: for example (4, 2) is 42, 102, 196.
        return uint8_t(k == 0 ? 10 * x + y : k == 1 ? 100 + y : 200 - x);
    };
    std::vector<uint8_t> chunky;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int k = 0; k < 3; ++k)
                chunky.push_back(pixel(x, y, k));
    // The plain single-strip file is the reference that every other layout must decode to.
    TiffBuilder reference;
    reference.Image(5, 3, 3, 8, kRgb, chunky);
    Loaded expected;
    Load(expected, reference.Build());
    ASSERT_FALSE(expected.Aborted);

    // Two strips of 2 rows (the last one short).
    TiffBuilder strips;
    // No pixel data goes with Image here; the strip tags that follow point at data blocks written
    // with Data.
    strips.Image(5, 3, 3, 8, kRgb, {});
    // Rows 0 and 1 are 2 * 5 * 3 = 30 bytes; row 2 is the short final strip of 15.
    const uint32_t s0 = strips.Data({chunky.begin(), chunky.begin() + 30});
    const uint32_t s1 = strips.Data({chunky.begin() + 30, chunky.end()});
    strips.Long(kStripOffsets, {s0, s1}).Long(kStripByteCounts, {30, 15}).Long(kRowsPerStrip, {2});

    // Separate planes, one strip each.
    TiffBuilder planar;
    planar.Image(5, 3, 3, 8, kRgb, {});
    std::vector<uint32_t> planeOffsets;
    // PlanarConfiguration 2 stores each sample as its own plane; one plane of 5 x 3 bytes is one
    // 15-byte strip.
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> plane;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                plane.push_back(pixel(x, y, k));
        planeOffsets.push_back(planar.Data(plane));
    }
    planar.Long(kStripOffsets, planeOffsets)
        .Long(kStripByteCounts, {15, 15, 15})
        .Short(kPlanar, {2});

    // 4 x 2 tiles (2 x 2 of them), with padding beyond the image's right and bottom.
    TiffBuilder tiled;
    tiled.Image(5, 3, 3, 8, kRgb, {});
    std::vector<uint32_t> tileOffsets, tileCounts;
    for (int ty = 0; ty < 2; ++ty) {
        for (int tx = 0; tx < 2; ++tx) {
            std::vector<uint8_t> tile;
            // The tile grid is 8 x 4 and the image 5 x 3, so tiles on the right and bottom carry
            // 0xEE padding that must not reach the image.
            for (int y = ty * 2; y < ty * 2 + 2; ++y)
                for (int x = tx * 4; x < tx * 4 + 4; ++x)
                    for (int k = 0; k < 3; ++k)
                        tile.push_back(x < 5 && y < 3 ? pixel(x, y, k) : 0xEE);
            tileOffsets.push_back(tiled.Data(Deflated(tile)));
            // Deflated runs again for the byte count; the same input at the same level gives the
            // same length as the stored copy.
            tileCounts.push_back(uint32_t(Deflated(tile).size()));
        }
    }
    // Compression 32946 is deflate; the tile tags turn the image into 4 x 2 tiles.
    tiled.Short(kCompression, {32946}).Long(kTileWidth, {4}).Long(kTileLength, {2});
    tiled.Long(kTileOffsets, tileOffsets).Long(kTileByteCounts, tileCounts);

    // Deflate with the horizontal predictor, in two strips.
    TiffBuilder predicted;
    predicted.Image(5, 3, 3, 8, kRgb, {});
    std::vector<uint8_t> differenced = chunky;
    // Horizontal differencing for 3-sample pixels: each byte from index 3 on loses the byte one
    // pixel to its left, and the first pixel of the row stays as is; for example blue 199 - 200
    // wraps to 255.
    for (int y = 0; y < 3; ++y)
        for (int i = 14; i >= 3; --i)
            differenced[size_t(y * 15 + i)] =
                uint8_t(chunky[size_t(y * 15 + i)] - chunky[size_t(y * 15 + i - 3)]);
    const std::vector<uint8_t> d0 = Deflated({differenced.begin(), differenced.begin() + 30});
    const std::vector<uint8_t> d1 = Deflated({differenced.begin() + 30, differenced.end()});
    predicted.Long(kStripOffsets, {predicted.Data(d0), predicted.Data(d1)});
    predicted.Long(kStripByteCounts, {uint32_t(d0.size()), uint32_t(d1.size())});
    // Compression 8 is deflate too; predictor 2 makes the reader add each row back up after
    // inflating.
    predicted.Long(kRowsPerStrip, {2}).Short(kCompression, {8}).Short(kPredictor, {2});

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    for (const Case& c :
         {Case{"strips", strips.Build()}, Case{"planes", planar.Build()},
          Case{"tiles", tiled.Build()}, Case{"deflate and predictor", predicted.Build()}}) {
        SCOPED_TRACE(c.name);
        Loaded l;
        Load(l, c.file);
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(Pixels(l.Image()), Pixels(expected.Image()));
    }

    // One tile alone: the bottom right one, with its padding.
    Loaded tile;
    // TiffTileIndex loads one tile as the whole image: tile 3 is the bottom-right one, at x 4 to 7
    // and y 2 to 3.
    tile.io.Params().TiffTileIndex = 3;
    Load(tile, tiled.Build());
    ASSERT_FALSE(tile.Aborted);
    EXPECT_EQ(tile.Image().Width(), 4);
    EXPECT_EQ(tile.io.Params().Width, 4);
    // Image pixel (4, 2): 42, 102, 196; the tile's next column is x = 5, past the width, so it
    // shows the padding.
    EXPECT_EQ(tile.Image().PixelAsRGB(0, 0), Rgb(42, 102, 196));
    EXPECT_EQ(tile.Image().PixelAsRGB(1, 0), Rgb(0xEE, 0xEE, 0xEE));
}

// A 16 x 16 JPEG stream of a gradient, and the pixels the JPEG reader makes of it.
struct JpegFixture {
    std::vector<uint8_t> Stream;
    std::vector<TBGRTriple> Pixels;
};

// Encodes a 16 x 16 gradient with the JPEG writer, then decodes it with the JPEG reader, so the
// expected pixels are the decoder's output and not the original gradient, which lossy coding
// changes.
JpegFixture MakeJpeg() {
    TImageBuffer image(16, 16, pf24RGB);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            image.SetPixel24(x, y, Rgb(uint8_t(x * 16), uint8_t(y * 16), 128));
    // The progress record takes a pointer to the abort flag, and the writer and reader both take
    // the record.
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TImageParams params;
    TMemoryStream out;
    WriteJpegStream(out, image, params, progress);
    JpegFixture fixture;
    fixture.Stream = out.Bytes();
    TMemoryStream in(fixture.Stream.data(), fixture.Stream.size());
    TImageBuffer decoded;
    TImageParams scratch;
    ReadJpegStream(in, nullptr, decoded, false, -1, false, false, false, false, false, false,
                   progress, scratch);
    fixture.Pixels = Pixels(decoded);
    return fixture;
}

TEST(TiffReader, OldStyleJpegWithAndWithoutByteCounts) {
    const JpegFixture jpeg = MakeJpeg();
    ASSERT_EQ(jpeg.Pixels.size(), 256u);
    // Scans for 0xFF 0xDA, the start-of-scan marker; old-style strips begin there.
    size_t scan = 0;  // the start-of-scan marker
    while (scan + 1 < jpeg.Stream.size() &&
           !(jpeg.Stream[scan] == 0xFF && jpeg.Stream[scan + 1] == 0xDA))
        ++scan;
    // With byte counts, the strip is just the scan; without them, the strip offset is the stream's
    // start and the reader has no strip length.
    for (bool byteCounts : {true, false}) {
        SCOPED_TRACE(byteCounts ? "with byte counts" : "without byte counts");
        TiffBuilder t;
        const uint32_t at = t.Data(jpeg.Stream);
        const uint32_t size = uint32_t(jpeg.Stream.size());
        // Compression 6 is old-style JPEG; the three 8-bit samples are declared YCbCr.
        t.Long(kWidth, {16}).Long(kLength, {16}).Short(kBits, {8, 8, 8}).Short(kCompression, {6});
        t.Short(kPhotometric, {kYCbCr}).Short(kSamples, {3}).Long(kRowsPerStrip, {16});
        // JPEGProc, JPEGInterchangeFormat and its length: the whole stream.
        t.Short(512, {1}).Long(513, {at}).Long(514, {size});
        if (byteCounts) {
            // The strip is the scan, as old-style writers store it.
            t.Long(kStripOffsets, {at + uint32_t(scan)});
            t.Long(kStripByteCounts, {size - uint32_t(scan)});
        } else {
            t.Long(kStripOffsets, {at});
        }
        Loaded l;
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(Pixels(l.Image()), jpeg.Pixels);
        // The compression the file declared is reported back as it stood.
        EXPECT_EQ(l.io.Params().TiffCompression, 6);
    }
}

// A decoder reference of its own: every row it hands out is 42s.
const uint8_t* FortyTwos(const uint8_t*, size_t, size_t rowBytes,
                         std::unique_ptr<TiffLzwDecodeState>&, int) {
    // Static, so the returned pointer still points at live data after the function returns.
    static std::vector<uint8_t> row;
    row.assign(rowBytes + 1, 42);
    return row.data();
}

TEST(TiffReader, LzwStripsGoThroughTheRecordsDecoder) {
    // Two strips of LZW with the predictor, encoded by the shared coder.
    const std::vector<uint8_t> rows = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // One-sample predictor: right to left, each byte loses its left neighbour, so the row 10, 20,
    // 30 becomes 10, 10, 10.
    std::vector<uint8_t> differenced = rows;
    for (int y = 0; y < 3; ++y)
        for (int x = 2; x >= 1; --x)
            differenced[size_t(y * 3 + x)] =
                uint8_t(rows[size_t(y * 3 + x)] - rows[size_t(y * 3 + x - 1)]);
    // Rows are encoded one at a time into one stream, sharing the encoder state; the final call
    // with no data finishes the strip.
    auto encode = [&](size_t first, size_t count) {
        TMemoryStream out;
        std::unique_ptr<LzwEncoder> state;
        for (size_t r = first; r < first + count; ++r)
            TiffLzwEncode(differenced.data() + r * 3, 3, out, state);
        TiffLzwEncode(nullptr, 0, out, state);
        return out.Bytes();
    };
    const std::vector<uint8_t> s0 = encode(0, 2), s1 = encode(2, 1);
    TiffBuilder t;
    // The last Image argument is the compression, 5 for LZW; the strip tags come after it.
    t.Image(3, 3, 1, 8, kBlackIsZero, {}, 5);
    t.Long(kStripOffsets, {t.Data(s0), t.Data(s1)});
    t.Long(kStripByteCounts, {uint32_t(s0.size()), uint32_t(s1.size())});
    // Strip 0 holds rows 0 and 1 and strip 1 holds row 2; predictor 2 makes the reader undo the
    // differencing.
    t.Long(kRowsPerStrip, {2}).Short(kPredictor, {2});
    const std::vector<uint8_t> file = t.Build();

    Loaded l;
    Load(l, file);
    ASSERT_FALSE(l.Aborted);
    std::vector<TBGRTriple> expected;
    for (uint8_t v : rows)
        expected.push_back(Rgb(v, v, v));
    EXPECT_EQ(Pixels(l.Image()), expected);

    Loaded own;
    // Installing a hook makes the reader take every decoded row from it.
    own.io.Params().TiffLzwDecompress = FortyTwos;
    Load(own, file);
    ASSERT_FALSE(own.Aborted);
    // Pixel (0, 2) is in the second strip, so both strips went through the hook.
    EXPECT_EQ(own.Image().PixelAsRGB(0, 2), Rgb(42, 42, 42));
}

TEST(TiffReader, SixteenBitPredictorAddsWholeSamples) {
    // Grey 0x00FF then 0x0101: the difference 0x0002 carries into the high byte.
    for (bool little : {true, false}) {
        TiffBuilder t(little);
        const std::vector<uint8_t> raw = little ? std::vector<uint8_t>{0xFF, 0x00, 0x02, 0x00}
                                                : std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x02};
        // Compression 32946, so the raw bytes are deflated first.
        t.Image(2, 1, 1, 16, kBlackIsZero, Deflated(raw), 32946);
        t.Short(kPredictor, {2});
        Loaded l;
        // Native format keeps 16-bit grey, so GetPixel16 can check the full sample.
        l.io.NativePixelFormat(true);
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(l.Image().GetPixel16(1, 0), 0x0101);
    }
}

TEST(TiffReader, FillOrderTwoReversesUncompressedBilevelRows) {
    TiffBuilder t;
    t.Image(8, 1, 1, 1, kBlackIsZero, {0b00000001});
    // FillOrder 2 puts the first pixel in the lowest bit, so the set bit is pixel 0; black-is-zero
    // makes a 1 bit white.
    t.Short(kFillOrder, {2});
    Loaded l;
    Load(l, t.Build());
    ASSERT_FALSE(l.Aborted);
    EXPECT_TRUE(l.Image().GetPixel1(0, 0));
    EXPECT_FALSE(l.Image().GetPixel1(1, 0));
}

TEST(TiffReader, OrientationIsAppliedOnlyWhenAsked) {
    TiffBuilder t;
    t.Image(2, 1, 1, 8, kBlackIsZero, {10, 20});
    // Orientation 6 marks a quarter-turn, which swaps the 2 x 1 stored size.
    t.Short(kOrientation, {6});  // rotated: the upright image is 1 x 2
    for (bool apply : {false, true}) {
        Loaded l;
        l.io.Params().TiffApplyOrientation = apply;
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        // The tag is reported whether or not the rotation is applied.
        EXPECT_EQ(l.io.Params().TiffOrientation, 6);
        EXPECT_EQ(l.Image().Width(), apply ? 1 : 2);
    }
}

TEST(TiffReader, StreamBaseCountsOffsetsFromTheHeader) {
    TiffBuilder t;
    t.Image(2, 1, 1, 8, kBlackIsZero, {10, 20});
    // 100 bytes of 0xAA come before the TIFF header, and the stream is left at 100, the header's
    // start.
    std::vector<uint8_t> file(100, 0xAA);
    const std::vector<uint8_t> tiff = t.Build();
    file.insert(file.end(), tiff.begin(), tiff.end());
    TMemoryStream stream(file.data(), file.size());
    stream.Seek(100);
    TImageBuffer image;
    TImageParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    std::unique_ptr<TPixelMask> mask;
    int32_t pages = 0;
    // Calls ReadTiffStream directly; the offsets inside the file count from the header, not from
    // the start of the stream, so the right pixels show that.
    ReadTiffStream(image, stream, pages, true, true, mask, false, progress, params);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(image.PixelAsRGB(1, 0).rgbtRed, 20);
}

TEST(TiffReader, LoadsThroughLoadFileAndReadFileParams) {
    test::TempDir dir;
    TiffBuilder t;
    t.Image(3, 2, 1, 8, kBlackIsZero, {1, 2, 3, 4, 5, 6});
    const std::vector<uint8_t> bytes = t.Build();
    test::WriteBytes(dir / "a.tif", std::string(bytes.begin(), bytes.end()));
    TImageIO io;
    // ReadFileParams fills in type and size but decodes no pixels, as the empty bitmap shows;
    // LoadFile then decodes.
    io.ReadFileParams(dir / "a.tif");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftTIFF);
    EXPECT_EQ(io.Params().Width, 3);
    EXPECT_EQ(io.Params().Height, 2);
    EXPECT_TRUE(io.IOBitmap()->IsEmpty());
    io.LoadFile(dir / "a.tif");
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.IOBitmap()->PixelAsRGB(2, 1).rgbtRed, 6);
}

TEST(TiffReader, AnnotationsAreTakenAsBytesOrUndefinedOnly) {
    // Tag 32932: the image annotations are kept only for BYTE or UNDEFINED data that lies inside
    // the file.
    constexpr uint16_t kAnnotations = 32932;
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        bool little;
        void (*add)(TiffBuilder&, const std::vector<uint8_t>&);
        bool kept;
    };
    const Case cases[] = {
        {"BYTE", true, [](TiffBuilder& t, const auto& v) { t.Byte(kAnnotations, v); }, true},
        {"UNDEFINED big-endian", false,
         [](TiffBuilder& t, const auto& v) { t.Undefined(kAnnotations, v); }, true},
        {"SHORT", true,
         [](TiffBuilder& t, const auto& v) {
             t.Short(kAnnotations, std::vector<uint16_t>(v.begin(), v.end()));
         },
         false},
        {"BYTE past the end of the file", true,
         [](TiffBuilder& t, const auto&) { t.Raw(kAnnotations, 1, 1000, 0x7FFFFFF0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder t(c.little);
        t.Image(1, 1, 1, 8, kBlackIsZero, {10});
        c.add(t, bytes);
        Loaded l;
        Load(l, t.Build());
        ASSERT_FALSE(l.Aborted);
        EXPECT_EQ(l.io.Params().ImageAnnotations, c.kept ? bytes : std::vector<uint8_t>{});
    }
}

// --- hostile input ---

std::vector<std::vector<uint8_t>> SmallFiles() {
    // An uncompressed RGB file, a deflate file with the predictor and a big-endian 4-bit palette
    // file, to cover different reading paths.
    TiffBuilder plain;
    plain.Image(3, 2, 3, 8, kRgb, std::vector<uint8_t>(18, 7));
    TiffBuilder deflated;
    deflated.Image(3, 2, 1, 8, kBlackIsZero, Deflated({1, 2, 3, 4, 5, 6}), 8);
    deflated.Short(kPredictor, {2});
    TiffBuilder palette(false);
    // Three 4-bit pixels per row take 2 bytes, with the row padded to a whole byte: 4 bytes for 2
    // rows.
    palette.Image(3, 2, 1, 4, kPalette, {0x12, 0x30, 0x45, 0x60});
    // 4 bits give 16 entries per colour, 48 in all.
    std::vector<uint16_t> map(48, 1000);
    palette.Short(kColorMap, map);
    return {plain.Build(), deflated.Build(), palette.Build()};
}

TEST(TiffReader, EveryPrefixOfASmallFileFailsCleanly) {
    for (const std::vector<uint8_t>& file : SmallFiles()) {
        // Every length from 0 up to one byte short of the whole file.
        for (size_t size = 0; size < file.size(); ++size) {
            std::vector<uint8_t> prefix(file.begin(), file.begin() + ptrdiff_t(size));
            Loaded l;
            Load(l, prefix);
            // Cut data may still give a partial image; a cut directory must not load.
            if (!l.Aborted) {
                EXPECT_FALSE(l.Image().IsEmpty());
            }
        }
        Loaded whole;
        Load(whole, file);
        EXPECT_FALSE(whole.Aborted);
    }
}

// Each case starts from a valid 4 x 4 grey file and changes one or two tags; the reader may abort
// or decode something, but a load that reports success must hold pixels.
TEST(TiffReader, LyingHeadersFailCleanly) {
    struct Case {
        const char* name;
        TiffBuilder file;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto&& edit) {
        TiffBuilder t;
        t.Image(4, 4, 1, 8, kBlackIsZero, std::vector<uint8_t>(16, 9));
        edit(t);
        // The builder is stored by value and built later, inside the loop.
        cases.push_back({name, t});
    };
    add("zero width", [](TiffBuilder& t) { t.Long(kWidth, {0}); });
    add("zero height", [](TiffBuilder& t) { t.Long(kLength, {0}); });
    add("huge size",
        [](TiffBuilder& t) { t.Long(kWidth, {0xFFFFFFFF}).Long(kLength, {0xFFFFFFFF}); });
    add("65535 x 65535", [](TiffBuilder& t) { t.Long(kWidth, {65535}).Long(kLength, {65535}); });
    add("1 x 1 tiles over 65535 x 65535", [](TiffBuilder& t) {
        t.Long(kWidth, {65535}).Long(kLength, {65535}).Long(kTileWidth, {1}).Long(kTileLength, {1});
    });
    add("huge tiles",
        [](TiffBuilder& t) { t.Long(kTileWidth, {0xFFFFFFF0}).Long(kTileLength, {0xFFFFFFF0}); });
    add("strip offset past the file", [](TiffBuilder& t) { t.Long(kStripOffsets, {0x7FFFFFF0}); });
    add("byte count past the file", [](TiffBuilder& t) { t.Long(kStripByteCounts, {0x7FFFFFF0}); });
    // Type 4, 0x40000000 strip offsets: far more entries than the file holds.
    add("strip count past the file",
        [](TiffBuilder& t) { t.Raw(kStripOffsets, 4, 0x40000000, 8); });
    add("rows per strip 0", [](TiffBuilder& t) { t.Long(kRowsPerStrip, {0}); });
    add("65535 samples", [](TiffBuilder& t) { t.Short(kSamples, {65535}); });
    add("bits 33", [](TiffBuilder& t) { t.Short(kBits, {33}); });
    add("unequal bits", [](TiffBuilder& t) { t.Short(kSamples, {2}).Short(kBits, {8, 16}); });
    add("unknown compression", [](TiffBuilder& t) { t.Short(kCompression, {12345}); });
    // The 16 plain bytes of 9 are declared deflate, so inflating them must fail.
    add("deflate of garbage", [](TiffBuilder& t) { t.Short(kCompression, {32946}); });
    add("JPEG of garbage", [](TiffBuilder& t) { t.Short(kCompression, {7}); });
    add("planar 3", [](TiffBuilder& t) { t.Short(kPlanar, {3}); });
    add("SubIFD past the file", [](TiffBuilder& t) { t.Long(kSubIfds, {0x7FFFFFF0}); });
    add("colour map count past the file",
        [](TiffBuilder& t) { t.Short(kPhotometric, {kPalette}).Raw(kColorMap, 3, 0x7FFFFFFF, 8); });
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        // Asks for sub-image 0, so the SubIFD case makes the reader follow a pointer past the
        // file.
        l.io.Params().TiffSubIndex = 0;
        Load(l, c.file.Build());
        if (!l.Aborted) {
            EXPECT_FALSE(l.Image().IsEmpty());
        }
    }
}

TEST(TiffReader, LongDirectoryChainsAreCountedInLittleMemory) {
    constexpr size_t kSize = 1 << 20;
    // An 8-byte header, then a directory every 6 bytes, the last one needing its full 18 bytes
    // (count, one 12-byte entry, next offset): 174759 directories in 1 MiB.
    constexpr size_t kMost = (kSize - 8 - 18) / 6 + 1;  // directories that fit in 1 MB
    struct Case {
        const char* name;
        size_t directories;
        std::optional<size_t> loopTo;
        int count;
    };
    const Case cases[] = {
        // More overlapping directories than 1 MB could hold side by side (18 bytes each).
        {"one every 6 bytes", kMost, std::nullopt, int(kSize / 18)},
        {"one every 6 bytes, looping back", kMost, 5, int(kSize / 18)},
        {"1000 without a loop", 1000, std::nullopt, 1000},
        {"1000, the last back to the first", 1000, 0, 1000},
        {"1000, the last back to the 700th", 1000, 699, 1000},
        {"1000, the last to itself", 1000, 999, 1000},
        {"1000, the last back to the second", 1000, 1, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // loopTo, when set, makes the last directory point back at that index.
        const std::vector<uint8_t> file = test::OverlappingChain(kSize, c.directories, c.loopTo);
        // Asks for the first page, the last counted page and one past it; each load walks the
        // whole chain.
        for (const int32_t page : {0, c.count - 1, c.count}) {
            Loaded l;
            l.io.Params().TiffImageIndex = page;
            const auto peak = test::PeakHeapDuring([&] { Load(l, file); });
            // The directories hold no image (their one entry is a zero tag).
            EXPECT_TRUE(l.Aborted);
            EXPECT_EQ(l.io.Params().TiffImageCount, c.count);
            // The peak is checked only when the helper could measure it, and must stay under 64
            // KiB.
            if (peak) {
                EXPECT_LT(*peak, 64u << 10);
            }
        }
    }
}

TEST(TiffReader, NotATiffAborts) {
    // Empty input, a bare byte-order mark, an unknown byte-order mark and a valid header whose
    // first directory at 8 lies past the end.
    for (const std::vector<uint8_t>& file : {std::vector<uint8_t>{}, std::vector<uint8_t>{'I', 'I'},
                                             std::vector<uint8_t>{'X', 'X', 42, 0, 8, 0, 0, 0},
                                             std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}}) {
        Loaded l;
        Load(l, file);
        EXPECT_TRUE(l.Aborted);
    }
}

}  // namespace
}  // namespace morvane
