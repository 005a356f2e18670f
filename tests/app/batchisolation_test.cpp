// What a user gets out depends on that file alone: nothing an earlier file of the list or
// the watermark's file leaves behind reaches an output. Each case is a small batch run
// end to end through the job.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batchjob.h"
#include "bmpfixtures.h"
#include "bytebuilder.h"
#include "codecs/jpeg/jpegmarkers.h"
#include "iccprofile.h"
#include "ioframe.h"
#include "jobfixtures.h"
#include "joblists.h"
#include "pngbuilder.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr TBGRTriple kRed{0, 0, 255};

std::vector<uint8_t> FileBytes(const fs::path& file) {
    const std::string bytes = ReadAll(file);
    return {bytes.begin(), bytes.end()};
}

void WriteFile(const fs::path& file, const std::vector<uint8_t>& bytes) {
    WriteBytes(file, std::string(bytes.begin(), bytes.end()));
}

// A photo-like picture: every pixel a different colour.
std::unique_ptr<TImageBuffer> Gradient(int width, int height) {
    auto b = std::make_unique<TImageBuffer>(width, height, pf24RGB);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            b->SetPixel24(x, y, {uint8_t(x * 4), uint8_t(y * 5), uint8_t(255 - x * 2 - y)});
    }
    return b;
}

size_t ColourCount(const TImageBuffer& b) {
    std::set<int> colours;
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            const TBGRTriple c = b.PixelAsRGB(x, y);
            colours.insert(c.rgbtRed << 16 | c.rgbtGreen << 8 | c.rgbtBlue);
        }
    }
    return colours.size();
}

bool Near(TBGRTriple a, TBGRTriple b, int tolerance) {
    return std::abs(a.rgbtRed - b.rgbtRed) <= tolerance &&
           std::abs(a.rgbtGreen - b.rgbtGreen) <= tolerance &&
           std::abs(a.rgbtBlue - b.rgbtBlue) <= tolerance;
}

// The IHDR fields of a PNG file that a user's viewer goes by.
struct PngHeader {
    int BitDepth = -1, ColourType = -1, Interlace = -1;
};
PngHeader HeaderOf(const fs::path& file) {
    const std::vector<PngChunk> chunks = ReadPngChunks(FileBytes(file));
    const PngChunk* ihdr = FindPngChunk(chunks, "IHDR");
    if (!ihdr || ihdr->Data.size() != 13)
        return {};
    return {ihdr->Data[8], ihdr->Data[9], ihdr->Data[12]};
}

// The APPn and COM markers of a JPEG file as its load records them.
std::vector<std::pair<int, std::vector<uint8_t>>> MarkersOf(const fs::path& file) {
    TImageIO io;
    io.LoadFile(file);
    EXPECT_FALSE(io.Aborting.load()) << file;
    const TMarkerList& list = io.Params().JpegMarkers;
    std::vector<std::pair<int, std::vector<uint8_t>>> markers;
    for (int i = 0; i < list.Count(); ++i) {
        const auto payload = list.PayloadAt(i);
        markers.emplace_back(list.CodeAt(i), std::vector<uint8_t>(payload.begin(), payload.end()));
    }
    return markers;
}

// An EXIF block whose first directory holds the orientation and the copyright notice.
std::vector<uint8_t> ExifBlock(uint16_t orientation) {
    const std::string copyright = "(c) Morvane tests";  // 17 characters and a zero
    return ByteBuilder()
        .Text(std::string("Exif\0\0", 6))
        .Text("II")
        .Le16(42)
        .Le32(8)  // first directory right after the header
        .Le16(2)  // entries
        .Le16(0x0112)
        .Le16(3)
        .Le32(1)
        .Le16(orientation)
        .Le16(0)  // Orientation, SHORT
        .Le16(0x8298)
        .Le16(2)
        .Le32(18)
        .Le32(8 + 2 + 2 * 12 + 4)  // Copyright, ASCII
        .Le32(0)                   // no second directory
        .Text(copyright)
        .U8(0)
        .Bytes();
}

std::vector<uint8_t> IccProfile() {
    return MinimalIccProfile("RGB ");
}

// The markers of a camera's JPEG: EXIF, XMP, an ICC profile in one chunk and IPTC.
TMarkerList CameraMarkers(uint16_t orientation) {
    TMarkerList markers;
    const std::vector<uint8_t> exif = ExifBlock(orientation);
    markers.Add(0xE1, exif.data(), exif.size());
    const std::vector<uint8_t> xmp = ByteBuilder()
                                         .Text(std::string(kXmpSignature, kXmpSignatureLength))
                                         .Text("<x:xmpmeta/>")
                                         .Bytes();
    markers.Add(0xE1, xmp.data(), xmp.size());
    const std::vector<uint8_t> icc = ByteBuilder()
                                         .Text(std::string("ICC_PROFILE\0", 12))
                                         .U8(1)
                                         .U8(1)
                                         .Append(IccProfile())
                                         .Bytes();
    markers.Add(0xE2, icc.data(), icc.size());
    const std::vector<uint8_t> iim =
        ByteBuilder().U8(0x1C).U8(2).U8(116).Be16(9).Text("(c) Agent").Bytes();
    const std::vector<uint8_t> iptc = BuildPhotoshopIptcBlock(iim);
    markers.Add(0xED, iptc.data(), iptc.size());
    return markers;
}

void WriteCameraJpeg(const fs::path& file, int width, int height, uint16_t orientation) {
    TImageParams params;
    params.JpegQuality = 95;
    params.JpegMarkers = CameraMarkers(orientation);
    SaveImage(file, *Gradient(width, height), &params);
}

// A 1-bit grey PNG logo: a black square on white.
void WriteOneBitLogo(const fs::path& file) {
    PngSpec spec;
    spec.Width = 16;
    spec.Height = 16;
    spec.BitDepth = 1;
    spec.ColourType = 0;
    WriteFile(file, BuildPng(spec, [](int x, int y, int) {
                  return x > 3 && x < 12 && y > 3 && y < 12 ? 0 : 1;
              }));
}

// A 4-colour palette PNG logo.
void WritePaletteLogo(const fs::path& file) {
    PngSpec spec;
    spec.Width = 16;
    spec.Height = 16;
    spec.BitDepth = 8;
    spec.ColourType = 3;
    spec.Before.push_back({"PLTE", {255, 255, 255, 0, 0, 0, 200, 30, 30, 30, 30, 200}});
    WriteFile(file, BuildPng(spec, [](int x, int y, int) { return (x / 4 + y / 4) % 4; }));
}

class BatchIsolation : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_CODECS(ftJPEG, ftPNG, ftBMP); }

    // Convert (to `item`) and optionally watermark `rows` into dir/out.
    JobSettings Convert(int item) {
        JobSettings s = Tasks(false, true, false, false, dir / "out");
        s.ConvertItem = int32_t(item);
        return s;
    }
    JobSettings Watermarked(int item, const fs::path& mark) {
        JobSettings s = Convert(item);
        s.Watermark = true;
        s.WatermarkPath = mark.string();
        s.LayerPosition = 0;
        return s;
    }
    void Run(const JobSettings& s, const std::vector<fs::path>& files) {
        RunWholeJob(job, s, Rows(files));
        ASSERT_TRUE(job.Summary().AllOk()) << ::testing::PrintToString(log.Texts());
    }

    TempDir dir;
    RecordingObserver log;
    BatchProcessor job{log};
};

TEST_F(BatchIsolation, AGreyJpegBeforeARedPngLeavesTheRedPngRed) {
    TImageParams grey;
    grey.JpegColorSpace = 1;
    SaveImage(dir / "src" / "a_grey.jpg", *Gradient(16, 16), &grey);
    WriteImage(dir / "src" / "b_red.png", 16, 16, kRed);
    Run(Convert(0), {dir / "src" / "a_grey.jpg", dir / "src" / "b_red.png"});

    Loaded red;
    LoadImage(dir / "out" / "b_red.jpg", red);
    EXPECT_TRUE(Near(red.Image.PixelAsRGB(8, 8), kRed, 4));
    Loaded stillGrey;
    LoadImage(dir / "out" / "a_grey.jpg", stillGrey);
    EXPECT_TRUE(stillGrey.Image.IsGrayScale());
}

TEST_F(BatchIsolation, ALogoWatermarkKeepsThePhotosColours) {
    WriteOneBitLogo(dir / "logo1.png");
    WritePaletteLogo(dir / "logo8.png");
    SaveImage(dir / "src" / "photo.png", *Gradient(64, 48));
    for (const char* logo : {"logo1.png", "logo8.png"}) {
        SCOPED_TRACE(logo);
        Run(Watermarked(1, dir / logo), {dir / "src" / "photo.png"});
        const PngHeader header = HeaderOf(dir / "out" / "photo.png");
        EXPECT_EQ(header.ColourType, 2);  // RGB, as the photo
        EXPECT_EQ(header.BitDepth, 8);
        Loaded out;
        LoadImage(dir / "out" / "photo.png", out);
        // The logo covers 16 x 16 of the 64 x 48 pixels; every other pixel keeps its colour.
        EXPECT_GE(ColourCount(out.Image), size_t(64 * 48 - 16 * 16));
        EXPECT_EQ(out.Image.PixelAsRGB(63, 47), Gradient(64, 48)->PixelAsRGB(63, 47));
    }
}

TEST_F(BatchIsolation, TheWatermarkTaskKeepsACameraJpegsMetadata) {
    // Stored 40 x 30, to be shown turned a quarter clockwise: the mark goes on the picture
    // as shown, so the output is stored upright and says so.
    WriteCameraJpeg(dir / "src" / "portrait.jpg", 40, 30, 6);
    WriteOneBitLogo(dir / "logo.png");
    JobSettings s = Watermarked(0, dir / "logo.png");
    s.Convert = false;  // saved as JPEG under its own name
    Run(s, {dir / "src" / "portrait.jpg"});

    auto source = MarkersOf(dir / "src" / "portrait.jpg");
    ASSERT_EQ(source.size(), 4u);  // EXIF, XMP, ICC, IPTC
    auto output = MarkersOf(dir / "out" / "portrait.jpg");
    ASSERT_EQ(output.size(), 4u);
    // The EXIF block is rebuilt first among the APP1 markers; the others are as they were.
    EXPECT_EQ(output[0].first, 0xE1);
    EXPECT_EQ(std::string(output[0].second.begin(), output[0].second.begin() + 6),
              std::string("Exif\0\0", 6));
    source.erase(source.begin());
    output.erase(output.begin());
    EXPECT_EQ(output, source);

    TImageIO io;
    TImageBuffer image;
    io.SetIOBitmap(&image);
    io.LoadFile(dir / "out" / "portrait.jpg");
    EXPECT_EQ(io.Params().EXIF_Copyright, "(c) Morvane tests");
    EXPECT_EQ(io.Params().EXIF_Orientation, 1);
    ASSERT_EQ(image.Width(), 30);
    ASSERT_EQ(image.Height(), 40);
    EXPECT_EQ(io.Params().EXIF_PixelXDimension, 30);
    // The logo sits at the top left of the upright picture; the stored top left corner
    // is now the top right one.
    EXPECT_TRUE(Near(image.PixelAsRGB(5, 5), {0, 0, 0}, 40));
    EXPECT_TRUE(Near(image.PixelAsRGB(29, 0), Gradient(40, 30)->PixelAsRGB(0, 0), 12));
}

TEST_F(BatchIsolation, AWriteOptionOneLoadReadsDoesNotReachTheNextFile) {
    PngSpec interlaced;
    interlaced.Width = 9;
    interlaced.Height = 9;
    interlaced.Interlaced = true;
    WriteFile(dir / "src" / "a.png",
              BuildPng(interlaced, [](int x, int y, int c) { return x * 20 + y * 7 + c; }));
    WriteImage(dir / "src" / "b.bmp", 9, 9, kRed);
    JobSettings s = Convert(1);
    s.UseOriginal = true;
    Run(s, {dir / "src" / "a.png", dir / "src" / "b.bmp"});
    EXPECT_EQ(HeaderOf(dir / "out" / "a.png").Interlace, 1);  // its own load's option
    EXPECT_EQ(HeaderOf(dir / "out" / "b.png").Interlace, 0);  // the default
}

// A two-colour picture: `b` in a square, `a` around it.
int InSquare(int x, int y) {
    return x >= 4 && x < 12 && y >= 2 && y < 6 ? 1 : 0;
}

// 1-bit files of 16 x 8 pixels, palette {a, b}: a PNG and a BMP.
void WriteTwoColourFiles(const fs::path& folder, TBGRTriple a, TBGRTriple b) {
    PngSpec png;
    png.Width = 16;
    png.Height = 8;
    png.BitDepth = 1;
    png.ColourType = 3;
    png.Before.push_back(
        {"PLTE", {a.rgbtRed, a.rgbtGreen, a.rgbtBlue, b.rgbtRed, b.rgbtGreen, b.rgbtBlue}});
    WriteFile(folder / "two.png", BuildPng(png, [](int x, int y, int) { return InSquare(x, y); }));
    BmpFile bmp;
    bmp.Width = 16;
    bmp.Height = 8;
    bmp.Bits = 1;
    bmp.Palette = {{a.rgbtBlue, a.rgbtGreen, a.rgbtRed, 0},
                   {b.rgbtBlue, b.rgbtGreen, b.rgbtRed, 0}};
    for (int row = 7; row >= 0; --row) {  // bottom-up, 4 bytes a row
        uint16_t bits = 0;
        for (int x = 0; x < 16; ++x)
            bits = uint16_t(bits | InSquare(x, row) << (15 - x));
        bmp.Pixels.insert(bmp.Pixels.end(), {uint8_t(bits >> 8), uint8_t(bits), 0, 0});
    }
    WriteFile(folder / "two.bmp", bmp.Build());
}

// The bits per pixel of a BMP file's info header.
int BmpBits(const fs::path& file) {
    const std::vector<uint8_t> bytes = FileBytes(file);
    return bytes.size() > 29 ? bytes[28] | bytes[29] << 8 : -1;
}

TEST_F(BatchIsolation, TwoColourFilesKeepTheirColoursInEveryFormat) {
    const TBGRTriple green{40, 160, 0}, orange{0, 140, 255};
    WriteTwoColourFiles(dir / "src", green, orange);
    for (int item : {0, 1, 2}) {  // JPEG, PNG, BMP
        Run(Convert(item), {dir / "src" / "two.png", dir / "src" / "two.bmp"});
        for (const char* name : {"two.png", "two.bmp"}) {
            const fs::path out =
                dir / "out" / ReplaceExtension(name, std::string(ConvertExtension(item)));
            SCOPED_TRACE(out.filename().string() + " from " + name);
            Loaded image;
            LoadImage(out, image);
            const int tolerance = item == 0 ? 24 : 0;  // JPEG: near the colours
            EXPECT_TRUE(Near(image.Image.PixelAsRGB(0, 0), green, tolerance));
            EXPECT_TRUE(Near(image.Image.PixelAsRGB(7, 3), orange, tolerance));
            EXPECT_TRUE(Near(image.Image.PixelAsRGB(15, 7), green, tolerance));
        }
    }
}

TEST_F(BatchIsolation, ABlackAndWhiteFileStaysOneBit) {
    WriteTwoColourFiles(dir / "src", {255, 255, 255}, {0, 0, 0});
    Run(Convert(1), {dir / "src" / "two.png", dir / "src" / "two.bmp"});
    EXPECT_EQ(HeaderOf(dir / "out" / "two.png").BitDepth, 1);
    Run(Convert(2), {dir / "src" / "two.png", dir / "src" / "two.bmp"});
    EXPECT_EQ(BmpBits(dir / "out" / "two.bmp"), 1);
    Loaded image;
    LoadImage(dir / "out" / "two.bmp", image);
    EXPECT_EQ(image.Image.PixelAsRGB(0, 0), (TBGRTriple{255, 255, 255}));
    EXPECT_EQ(image.Image.PixelAsRGB(7, 3), (TBGRTriple{0, 0, 0}));
}

// A cut-out sticker: an opaque white disc, transparent around it, where the stored
// colour is magenta.
void WriteSticker(const fs::path& file) {
    PngSpec spec;
    spec.Width = 20;
    spec.Height = 20;
    spec.ColourType = 6;
    WriteFile(file, BuildPng(spec, [](int x, int y, int c) {
                  const bool disc = (x - 10) * (x - 10) + (y - 10) * (y - 10) < 36;
                  if (c == 3)
                      return disc ? 255 : 0;
                  return disc ? 255 : c == 1 ? 0 : 255;  // magenta: red and blue
              }));
}

TEST_F(BatchIsolation, HiddenColoursOfATransparentPngNeverShow) {
    WriteSticker(dir / "src" / "sticker.png");
    WriteImage(dir / "mark.bmp", 2, 2, {0, 0, 0});  // far from the points looked at
    const TBGRTriple background = ColorToBGR(job.Document().Background);
    for (int item : {0, 2}) {  // JPEG, 24-bit BMP
        const fs::path out = dir / "out" / ("sticker" + std::string(ConvertExtension(item)));
        SCOPED_TRACE(out.filename().string());
        Loaded plain, marked;
        Run(Convert(item), {dir / "src" / "sticker.png"});
        LoadImage(out, plain);
        Run(Watermarked(item, dir / "mark.bmp"), {dir / "src" / "sticker.png"});
        LoadImage(out, marked);
        for (const Loaded* image : {&plain, &marked}) {
            const int tolerance = item == 0 ? 6 : 0;
            EXPECT_TRUE(Near(image->Image.PixelAsRGB(17, 17), background, tolerance));
            // Opaque pixels of an image with alpha keep 255/256 of their colour over the
            // background, in the merge as without it.
            EXPECT_TRUE(Near(image->Image.PixelAsRGB(10, 10), {255, 255, 255}, tolerance + 1));
        }
        if (item == 2) {  // lossless: the same picture with and without the watermark task
            for (int y = 0; y < 20; ++y) {
                for (int x = 2; x < 20; ++x)
                    ASSERT_EQ(plain.Image.PixelAsRGB(x, y), marked.Image.PixelAsRGB(x, y))
                        << x << "," << y;
            }
        }
    }
}

TEST_F(BatchIsolation, ASidewaysCameraJpegComesOutUprightWithItsProfile) {
    // Stored 40 x 30, to be shown turned a quarter clockwise.
    WriteCameraJpeg(dir / "src" / "portrait.jpg", 40, 30, 6);
    for (int item : {1, 2, 4}) {  // PNG, BMP, TIFF
        Run(Convert(item), {dir / "src" / "portrait.jpg"});
        const fs::path out = dir / "out" / ("portrait" + std::string(ConvertExtension(item)));
        SCOPED_TRACE(out.filename().string());
        Loaded image;
        LoadImage(out, image);
        EXPECT_EQ(image.Width, 30);
        EXPECT_EQ(image.Height, 40);
        // The stored top left corner is the upright top right one.
        EXPECT_TRUE(Near(image.Image.PixelAsRGB(29, 0), Gradient(40, 30)->PixelAsRGB(0, 0), 12));
        EXPECT_TRUE(Near(image.Image.PixelAsRGB(0, 39), Gradient(40, 30)->PixelAsRGB(39, 29), 12));
        if (item == 4) {
            // TIFF carries the EXIF set: its orientation must not turn the picture again.
            TImageIO io;
            io.LoadFile(out);
            EXPECT_TRUE(io.Params().HasExif);
            EXPECT_EQ(io.Params().TiffOrientation, 1);
            EXPECT_EQ(io.Params().EXIF_Copyright, "(c) Morvane tests");
        }
    }
    const std::vector<PngChunk> chunks = ReadPngChunks(FileBytes(dir / "out" / "portrait.png"));
    ASSERT_NE(FindPngChunk(chunks, "iCCP"), nullptr);
    TImageIO io;
    io.LoadFile(dir / "out" / "portrait.png");
    EXPECT_EQ(io.Params().IccProfile, IccProfile());

    // JPEG keeps the stored pixels and the tag.
    Run(Convert(0), {dir / "src" / "portrait.jpg"});
    Loaded jpeg;
    LoadImage(dir / "out" / "portrait.jpg", jpeg);
    EXPECT_EQ(jpeg.Width, 40);
}

}  // namespace
}  // namespace morvane
