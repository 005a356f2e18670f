/*
 * Tests the PNG reader and its frame entry points by building small PNG files in memory with the
 * test builder, then decoding them through ReadPngStream or TImageIO. Each check looks at the
 * buffer format, the pixels and alpha, and the parameter record: depth, samples, DPI, palette,
 * text and background. Failure is seen only through the progress record's Aborting flag, which
 * Decode copies into Decoded::aborted. Truncated, corrupt and oversized inputs must raise that
 * flag, leave the buffer empty where no rows could be read, and keep memory use small.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/png/pngcodec.h"
#include "heappeak.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "pngbuilder.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BuildPng;
using test::PngChunk;
using test::PngSpec;

// rec.Aborting points at this object's own flag, so every abort the reader signals lands in
// `aborting`. The atomic member makes the struct non-copyable, which ties that pointer to one
// object.
struct Progress {
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    Progress() { rec.Aborting = &aborting; }
};

struct Decoded {
    std::unique_ptr<TImageBuffer> image = std::make_unique<TImageBuffer>();
    TImageParams params;
    bool aborted = false;
};

// `native` is set in the record before the read, so the reader sees it while choosing the buffer
// format. `paramsOnly` is passed straight to ReadPngStream. The stream is built over file.data(),
// so `file` must outlive the call. The abort flag is copied out before the local Progress goes
// away.
std::unique_ptr<Decoded> Decode(const Bytes& file, bool native = false, bool paramsOnly = false) {
    auto d = std::make_unique<Decoded>();
    d->params.IsNativePixelFormat = native;
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    ReadPngStream(stream, *d->image, d->params, paramsOnly, progress.rec);
    d->aborted = progress.aborting;
    return d;
}

// Each colour becomes three bytes in r, g, b order, which is the PLTE body layout; two colours
// give six bytes.
Bytes Plte(std::initializer_list<TRGB> colours) {
    Bytes out;
    for (const TRGB& c : colours)
        out.insert(out.end(), {c.r, c.g, c.b});
    return out;
}

// A 4 x 3 picture whose samples differ per pixel and channel, scaled to the bit depth.
int Ramp(int x, int y, int c, int depth) {
    // The modulo keeps every sample within the depth's range. For example, depth 2 at x=1, y=1,
    // c=0 gives 12 % 4 = 0, and depth 8 at x=2, y=0, c=1 gives 13.
    const int maximum = (1 << depth) - 1;
    return (x * 5 + y * 7 + c * 3) % (maximum + 1);
}

// ---------------------------------------------------------------- reader

// One row per colour type and depth: the buffer format the job gets and two pixels.
struct ReadCase {
    const char* name;
    int depth, type;
    std::vector<PngChunk> chunks;
    // Called as (x, y, channel) to give the raw sample the builder stores in the file.
    std::function<int(int, int, int)> sample;
    TPixelFormatKind format;
    // Expected params.SamplesPerPixel, which is the file's channel count, not the buffer's.
    int samplesPerPixel;
    TBGRTriple at10;  // pixel (1, 0)
    int alphaAt10;    // -1: no alpha buffer
    TBGRTriple at21;  // pixel (2, 1)
    int alphaAt21;
};

TEST(PngReader, EachColourTypeArrivesInTheBufferFormatOfTheJob) {
    const std::vector<ReadCase> cases = {
        {"grey 1 bit",
         1,
         0,
         {},
         [](int x, int y, int) { return (x + y) & 1; },
         pf1g,
         1,
         {255, 255, 255},
         -1,
         {255, 255, 255},
         -1},
        // Two-bit grey 1 and 2 are 85 and 170 once expanded.
        {"grey 2 bit",
         2,
         0,
         {},
         [](int x, int y, int) { return x + y; },
         pf24RGB,
         1,
         {85, 85, 85},
         -1,
         {0xFF, 0xFF, 0xFF},
         -1},
        {"grey 16 bit keeps the high byte",
         16,
         0,
         {},
         [](int x, int, int) { return 0x1280 + x; },
         pf24RGB,
         1,
         {0x12, 0x12, 0x12},
         -1,
         {0x12, 0x12, 0x12},
         -1},
        // A transparent grey level becomes an alpha channel.
        {"grey 8 bit with tRNS",
         8,
         0,
         {{"tRNS", {0, 9}}},
         [](int x, int y, int) { return x == 1 && y == 0 ? 9 : 200; },
         pf24RGB,
         1,
         {9, 9, 9},
         0,
         {200, 200, 200},
         255},
        {"palette 1 bit through its two entries",
         1,
         3,
         {{"PLTE", Plte({{1, 2, 3}, {200, 100, 50}})}},
         [](int x, int, int) { return x & 1; },
         pf24RGB,
         1,
         {50, 100, 200},
         -1,
         {3, 2, 1},
         -1},
        {"palette 4 bit with tRNS",
         4,
         3,
         {{"PLTE", Plte({{10, 20, 30}, {40, 50, 60}, {70, 80, 90}})}, {"tRNS", {255, 128}}},
         [](int x, int, int) { return x % 3; },
         pf24RGB,
         1,
         {60, 50, 40},
         128,
         {90, 80, 70},
         255},
        {"RGB 8 bit in B, G, R order",
         8,
         2,
         {},
         [](int x, int, int c) { return c == 0   ? 10 * x
                                        : c == 1 ? 100
                                                 : 200; },
         pf24RGB,
         3,
         {200, 100, 10},
         -1,
         {200, 100, 20},
         -1},
        {"RGB with alpha 16 bit",
         16,
         6,
         {},
         [](int x, int, int c) { return c == 3 ? (x == 1 ? 0x7F00 : 0xFFFF) : (c + 1) * 0x1111; },
         pf24RGB,
         4,
         {0x33, 0x22, 0x11},
         0x7F,
         {0x33, 0x22, 0x11},
         255},
        {"grey with alpha 8 bit",
         8,
         4,
         {},
         [](int x, int, int c) { return c == 0 ? 60 + x : 255 - x; },
         pf24RGB,
         2,
         {61, 61, 61},
         254,
         {62, 62, 62},
         253},
    };
    // Worked case for "RGB with alpha 16 bit": R = 0x1111, G = 0x2222, B = 0x3333 keep their high
    // bytes. The triple is blue first, so {0x33, 0x22, 0x11}, and alpha 0x7F00 at x=1 becomes
    // 0x7F.
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        PngSpec spec{
            .Width = 4, .Height = 3, .BitDepth = c.depth, .ColourType = c.type, .Before = c.chunks};
        // Expected pixels are traced from `sample`. For "grey 2 bit", (1, 0) holds level 1, which
        // is 85 = 255 / 3, and (2, 1) holds level 3, which is 255.
        auto d = Decode(BuildPng(spec, c.sample));
        ASSERT_FALSE(d->aborted);
        const TImageBuffer& image = *d->image;
        ASSERT_EQ(image.PixelFormat(), c.format);
        ASSERT_EQ(image.Width(), 4);
        ASSERT_EQ(image.Height(), 3);
        // BitsPerSample reports the file's depth even when the buffer holds 8-bit RGB.
        EXPECT_EQ(d->params.BitsPerSample, c.depth);
        EXPECT_EQ(d->params.SamplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(image.PixelAsRGB(1, 0), c.at10);
        EXPECT_EQ(image.PixelAsRGB(2, 1), c.at21);
        // Whether an alpha buffer exists must match the case. Every alpha case has a value below
        // 255, so FullyOpaque must be cleared.
        ASSERT_EQ(image.HasAlpha(), c.alphaAt10 >= 0);
        if (c.alphaAt10 >= 0) {
            EXPECT_FALSE(image.AlphaIfAny()->FullyOpaque);
            EXPECT_EQ(image.AlphaIfAny()->GetPixel8(1, 0), c.alphaAt10);
            EXPECT_EQ(image.AlphaIfAny()->GetPixel8(2, 1), c.alphaAt21);
        }
    }
}

TEST(PngReader, NativeFormatKeepsEightAndSixteenBitPaletteAndGreySamples) {
    const Bytes palette8 =
        BuildPng({.Width = 3,
                  .Height = 2,
                  .BitDepth = 8,
                  .ColourType = 3,
                  .Before = {{"PLTE", Plte({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})}, {"tRNS", {0}}}},
                 [](int x, int, int) { return x; });
    // With the native flag, an 8-bit palette stays indices in pf8p. The tRNS entry then adds no
    // alpha buffer.
    auto d = Decode(palette8, true);
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->image->PixelFormat(), pf8p);
    EXPECT_EQ(d->image->GetPixel8(2, 1), 2);
    // The buffer's palette entry is blue first (6, 5, 4), while params.ColorMap keeps the file's
    // r, g, b order.
    EXPECT_EQ(d->image->PaletteEntry(1), (TBGRTriple{6, 5, 4}));
    EXPECT_FALSE(d->image->HasAlpha());  // indices stay indices
    ASSERT_EQ(d->params.ColorMapCount, 3);
    EXPECT_EQ(d->params.ColorMap[2], (TRGB{7, 8, 9}));

    // Native 16-bit grey keeps the full sample: 0xA1B2 + 1 = 0xA1B3, not just its high byte.
    auto grey16 = Decode(BuildPng({.Width = 2, .Height = 1, .BitDepth = 16, .ColourType = 0},
                                  [](int x, int, int) { return 0xA1B2 + x; }),
                         true);
    ASSERT_EQ(grey16->image->PixelFormat(), pfGray16);
    EXPECT_EQ(grey16->image->GetPixel16(1, 0), 0xA1B3);

    auto grey8 = Decode(BuildPng({.Width = 2, .Height = 1, .BitDepth = 8, .ColourType = 0},
                                 [](int x, int, int) { return 40 + x; }),
                        true);
    ASSERT_EQ(grey8->image->PixelFormat(), pf8g);
    EXPECT_EQ(grey8->image->GetPixel8(1, 0), 41);

    // Other depths are not native: a 4-bit palette still arrives as colours.
    auto palette4 = Decode(BuildPng({.Width = 2,
                                     .Height = 1,
                                     .BitDepth = 4,
                                     .ColourType = 3,
                                     .Before = {{"PLTE", Plte({{1, 2, 3}, {4, 5, 6}})}}},
                                    [](int x, int, int) { return x; }),
                           true);
    // The native flag is not honoured at depth 4, so the picture is expanded to 24-bit colour as
    // without it.
    EXPECT_EQ(palette4->image->PixelFormat(), pf24RGB);
}

TEST(PngReader, InterlacedFileLoadsToTheSameBufferAsItsTwin) {
    struct Case {
        const char* name;
        int depth, type;
        std::vector<PngChunk> chunks;
    };
    const std::vector<Case> cases = {
        {"RGB with alpha", 8, 6, {}},
        {"palette 1 bit", 1, 3, {{"PLTE", Plte({{0, 0, 255}, {255, 255, 0}})}}},
        {"grey 1 bit", 1, 0, {}},
        {"grey 2 bit with tRNS", 2, 0, {{"tRNS", {0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ramp scaled to each case's depth, so both files carry identical samples and only the
        // interlace flag differs.
        auto sample = [&](int x, int y, int ch) { return Ramp(x, y, ch, c.depth); };
        // 11 x 9: every pass has pixels and the last columns and rows are partial.
        PngSpec spec{.Width = 11,
                     .Height = 9,
                     .BitDepth = c.depth,
                     .ColourType = c.type,
                     .Before = c.chunks};
        auto plain = Decode(BuildPng(spec, sample));
        spec.Interlaced = true;
        // The same spec with Interlaced set. Any difference in the buffers can then come only from
        // the pass reassembly.
        auto interlaced = Decode(BuildPng(spec, sample));
        ASSERT_FALSE(plain->aborted);
        ASSERT_FALSE(interlaced->aborted);
        EXPECT_FALSE(plain->params.PngInterlaced);
        EXPECT_TRUE(interlaced->params.PngInterlaced);
        ASSERT_EQ(interlaced->image->PixelFormat(), plain->image->PixelFormat());
        // Channel 0 is compared, and channel 2 when the buffer has three channels. Alpha is
        // compared separately below.
        EXPECT_EQ(test::Samples(*interlaced->image, 0), test::Samples(*plain->image, 0));
        if (plain->image->ChannelCount() == 3) {
            EXPECT_EQ(test::Samples(*interlaced->image, 2), test::Samples(*plain->image, 2));
        }
        ASSERT_EQ(interlaced->image->HasAlpha(), plain->image->HasAlpha());
        if (plain->image->HasAlpha()) {
            EXPECT_EQ(test::Samples(*interlaced->image->AlphaIfAny()),
                      test::Samples(*plain->image->AlphaIfAny()));
        }
    }
}

// Metres to inches: 3780 × 0.0254 ≈ 96.01 gives 96, and 2835 × 0.0254 ≈ 72.01 gives 72.
TEST(PngReader, PhysicalSizeInPixelsPerMetreGivesDotsPerInch) {
    struct Case {
        const char* name;
        std::vector<PngChunk> chunks;
        int dpiX, dpiY;
    };
    const std::vector<Case> cases = {
        {"3780 per metre",
         {{"pHYs",
           [] {
               auto b = test::Be32Bytes({3780, 2835});
               b.push_back(1);
               return b;
           }()}},
         96,
         72},
        {"no unit",
         {{"pHYs",
           [] {
               // Unit 0 gives only an aspect ratio, so the DPI stays at the reader's 300, the same
               // as with no pHYs chunk at all.
               auto b = test::Be32Bytes({3780, 3780});
               b.push_back(0);
               return b;
           }()}},
         300,
         300},
        {"no chunk", {}, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = Decode(BuildPng({.Before = c.chunks}, [](int, int, int) { return 0; }));
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->params.DpiX, c.dpiX);
        EXPECT_EQ(d->params.DpiY, c.dpiY);
    }
}

TEST(PngReader, TextChunksAreListedInFileOrderAndClearedByTheNextLoad) {
    // zTXt body: the keyword 'Z', its NUL separator and compression method 0, followed by zlib
    // data.
    Bytes ztxt = {'Z', 0, 0};  // keyword, separator, method 0, then the compressed text
    {
        const std::string text = "packed words";
        // compressBound gives the worst-case output size. compress2 then shrinks `size` to the
        // bytes actually written, and only those are appended.
        uLongf size = compressBound(uLong(text.size()));
        Bytes packed(size);
        compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  uLong(text.size()), 9);
        ztxt.insert(ztxt.end(), packed.begin(), packed.begin() + long(size));
    }
    Bytes withText = BuildPng(
        {.Before = {{"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'O', 'n', 'e'}}, {"zTXt", ztxt}}},
        [](int, int, int) { return 0; });
    // One TImageIO serves both loads. The second load shows that text lists from the first do not
    // carry over.
    TImageIO io;
    TMemoryStream first(withText.data(), withText.size());
    io.LoadPngStream(first);
    ASSERT_FALSE(io.Aborting);
    // tEXt comes before zTXt in the file, and the lists keep that order. The zTXt value arrives
    // inflated.
    EXPECT_EQ(io.Params().PngTextKeys, (std::vector<std::string>{"Title", "Z"}));
    EXPECT_EQ(io.Params().PngTextValues, (std::vector<std::string>{"One", "packed words"}));

    Bytes plain = BuildPng({}, [](int, int, int) { return 0; });
    TMemoryStream second(plain.data(), plain.size());
    io.LoadPngStream(second);
    EXPECT_TRUE(io.Params().PngTextKeys.empty());
    EXPECT_TRUE(io.Params().PngTextValues.empty());
}

TEST(PngReader, BackgroundChunkBecomesTheFramesBackgroundAndItsAbsenceKeepsIt) {
    struct Case {
        const char* name;
        int depth, type;
        std::vector<PngChunk> chunks;
        TBGRTriple expected;
    };
    const TBGRTriple frameColour{1, 2, 3};
    // 16-bit colour: R = 0x1234, G = 0x5678, B = 0x9ABC give the high bytes 0x12, 0x56, 0x9A,
    // stored blue first. 2-bit grey level 2 expands to 170.
    const std::vector<Case> cases = {
        {"no bKGD", 8, 2, {}, frameColour},
        {"16-bit colour: the high bytes",
         16,
         2,
         {{"bKGD", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}},
         {0x9A, 0x56, 0x12}},
        // 8-bit values are taken as they are, not as the high byte of a 16-bit value.
        {"8-bit colour", 8, 2, {{"bKGD", {0, 255, 0, 128, 0, 7}}}, {7, 128, 255}},
        {"palette index",
         8,
         3,
         {{"PLTE", Plte({{0, 0, 0}, {10, 20, 30}})}, {"bKGD", {1}}},
         {30, 20, 10}},
        {"2-bit grey level", 2, 0, {{"bKGD", {0, 2}}}, {170, 170, 170}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = BuildPng({.BitDepth = c.depth, .ColourType = c.type, .Before = c.chunks},
                              [](int, int, int) { return 0; });
        TImageIO io;
        // Set before the load, so the "no bKGD" case can show this colour survives when the file
        // has none.
        io.SetBackground(BGRToColor(frameColour));
        TMemoryStream stream(file.data(), file.size());
        io.LoadPngStream(stream);
        ASSERT_FALSE(io.Aborting);
        EXPECT_EQ(io.Params().PngBackground, c.expected);
        // The effective background must follow whatever the params record ended with.
        EXPECT_EQ(io.EffectiveBackground(), BGRToColor(c.expected));
    }
}

TEST(PngReader, ParamsOnlyFillsTheRecordWithoutTouchingTheBuffer) {
    Bytes file = BuildPng({.Width = 7,
                           .Height = 5,
                           .BitDepth = 4,
                           .ColourType = 3,
                           .Before = {{"PLTE", Plte({{9, 8, 7}})}}},
                          [](int, int, int) { return 0; });
    // paramsOnly: the header and palette land in the record, but no pixel buffer is allocated.
    auto d = Decode(file, false, true);
    EXPECT_FALSE(d->aborted);
    EXPECT_TRUE(d->image->IsEmpty());
    EXPECT_EQ(d->params.Width, 7);
    // The expected height is read from OriginalHeight.
    EXPECT_EQ(d->params.OriginalHeight, 5);
    EXPECT_EQ(d->params.BitsPerSample, 4);
    EXPECT_EQ(d->params.SamplesPerPixel, 1);
    ASSERT_EQ(d->params.ColorMapCount, 1);
    EXPECT_EQ(d->params.ColorMap[0], (TRGB{9, 8, 7}));
}

TEST(PngReader, EveryPrefixOfAFileEndsWithAbortingAndNothingWorse) {
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        Bytes file = BuildPng({.Width = 9,
                               .Height = 6,
                               .BitDepth = 8,
                               .ColourType = 6,
                               .Interlaced = interlaced,
                               .Before = {{"tEXt", {'k', 0, 'v'}}}},
                              [](int x, int y, int c) { return Ramp(x, y, c, 8); });
        // The whole file must decode first, so each failure below is caused by the cut alone.
        ASSERT_FALSE(Decode(file)->aborted);
        // Even a cut inside IEND counts: the reader reads the end of the file too.
        for (size_t length = 0; length < file.size(); ++length) {
            // Lengths 0 to size - 1 are tried, from an empty stream up to a file missing only its
            // last byte.
            Bytes prefix(file.begin(), file.begin() + long(length));
            auto d = Decode(prefix);
            ASSERT_TRUE(d->aborted) << length;
        }
    }
}

TEST(PngReader, CorruptDataAbortsAndKeepsTheRowsReadSoFar) {
    // Stored (level 0) deflate data: the first rows lie whole in the first part of IDAT,
    // which libpng reads 8192 bytes at a time.
    auto sample = [](int x, int y, int c) { return (x * 16 + y * 3 + c * 50) & 0xFF; };
    // ZlibLevel 0 stores rows uncompressed. Each row is 1 filter byte + 64 × 3 = 193 bytes, so 32
    // rows take 6176 bytes and fit inside the first 8192-byte read.
    const PngSpec spec{.Width = 64, .Height = 64, .BitDepth = 8, .ColourType = 2, .ZlibLevel = 0};
    Bytes file = BuildPng(spec, sample);
    auto whole = Decode(file);
    ASSERT_FALSE(whole->aborted);

    // Cutting at three quarters ends inside IDAT, after the first 32 rows but before the end of
    // the image data.
    Bytes cut(file.begin(), file.begin() + long(file.size() * 3 / 4));
    auto d = Decode(cut);
    EXPECT_TRUE(d->aborted);
    // The buffer is allocated at full height before the data runs out, and the rows already read
    // keep their pixels.
    ASSERT_EQ(d->image->Height(), 64);
    for (int y = 0; y < 32; ++y) {
        ASSERT_EQ(std::memcmp(d->image->RowPointer(y), whole->image->RowPointer(y), 64 * 3), 0)
            << y;
    }

    // A damaged CRC in IDAT: a critical chunk, so libpng refuses it.
    Bytes badCrc = file;
    // 8-byte signature plus the IHDR chunk: 4 length + 4 type + 13 data + 4 CRC = 25.
    const size_t idat = 8 + 25;  // signature, IHDR
    // Skipping IDAT's length and type, this flips a byte 20 into its data, so the stored CRC no
    // longer matches.
    badCrc[idat + 8 + 20] ^= 0xFF;
    EXPECT_TRUE(Decode(badCrc)->aborted);
}

TEST(PngReader, HeadersThatLieAboutTheSizeFailCleanly) {
    struct Case {
        const char* name;
        uint32_t width, height;
        bool interlaced;
    };
    // Each header states the size below, while the data only holds a 2 x 2 picture. The reader
    // must give up without allocating a buffer for the stated size.
    const std::vector<Case> cases = {
        {"width 2^31", 0x80000000u, 1, false},
        {"width beyond 2^31", 0x80000001u, 1, false},
        {"beyond the library's limit", 1000001, 1, false},
        {"a million squared", 1000000, 1000000, false},
        {"a million squared, interlaced with alpha", 1000000, 1000000, true},
        // Sizes that memory would allow but that a few bytes of data cannot fill.
        {"8000 squared", 8000, 8000, false},
        {"8000 squared, interlaced with alpha", 8000, 8000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Interlaced cases use colour type 6, so the per-pass and alpha buffers are involved too.
        const int type = c.interlaced ? 6 : 2;
        Bytes file = BuildPng({.Width = 2,
                               .Height = 2,
                               .ColourType = type,
                               .Interlaced = c.interlaced,
                               .StatedWidth = c.width,
                               .StatedHeight = c.height},
                              [](int, int, int) { return 7; });
        auto d = Decode(file);
        EXPECT_TRUE(d->aborted);
        EXPECT_TRUE(d->image->IsEmpty());
    }
    // A zero width must also abort.
    EXPECT_TRUE(
        Decode(BuildPng({.Width = 0, .Height = 3}, [](int, int, int) { return 0; }))->aborted);
    // Indices beyond a one-entry palette: whatever the library makes of them, nothing
    // outside the buffers is touched (the sanitizers watch).
    for (int depth : {1, 2, 8}) {
        Bytes file = BuildPng({.Width = 9,
                               .Height = 2,
                               .BitDepth = depth,
                               .ColourType = 3,
                               .Before = {{"PLTE", Plte({{1, 2, 3}})}}},
                              [depth](int x, int, int) { return x % (1 << depth); });
        auto d = Decode(file);
        // Only the outcome width is checked if the read succeeds. The real check is that no memory
        // outside the buffers is touched.
        if (!d->aborted) {
            EXPECT_EQ(d->image->Width(), 9);
        }
    }
}

TEST(PngReader, ChunksClaimingMoreThanTheFileHoldsCostNoMemory) {
    // The signature and header of a 1 x 1 picture, then a chunk whose length field claims
    // almost 2 GB and whose data ends after six bytes: 47 bytes in all.
    const Bytes picture = BuildPng({}, [](int, int, int) { return 0; });
    for (const char* type : {"tEXt", "zTXt", "iTXt"}) {
        SCOPED_TRACE(type);
        // Keeps the signature and IHDR, the first 33 bytes. Then 4 length bytes, 4 type bytes and
        // 6 data bytes make the 47 checked below.
        Bytes file(picture.begin(), picture.begin() + 8 + 25);
        test::PutBe32(file, 0x7FFFFFF0);
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), {'K', 'e', 'y', 0, 'a', 'b'});
        ASSERT_EQ(file.size(), 47u);
        std::unique_ptr<Decoded> d;
        // PeakHeapDuring may yield no value. The peak is then checked only where it could be
        // measured, and must stay under 1 MiB despite the almost 2 GB claim.
        const auto peak = test::PeakHeapDuring([&] { d = Decode(file); });
        EXPECT_TRUE(d->aborted);
        EXPECT_TRUE(d->image->IsEmpty());
        if (peak) {
            EXPECT_LT(*peak, 1u << 20);
        }
    }
    // Text the file really holds is still read, well beyond the library's small blocks.
    const std::string big(300000, 'w');
    Bytes text = {'B', 'i', 'g', 0};
    text.insert(text.end(), big.begin(), big.end());
    // 300000 bytes of real text must come through whole: the size limit applies to claims the file
    // cannot back, not to large real chunks.
    auto d = Decode(BuildPng({.Before = {{"tEXt", text}}}, [](int, int, int) { return 0; }));
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->params.PngTextValues.size(), 1u);
    EXPECT_EQ(d->params.PngTextValues[0], big);
}

TEST(PngReader, AbortingFromTheProgressHandlerStopsAfterThatRow) {
    Bytes file = BuildPng({.Width = 4, .Height = 40}, [](int, int, int) { return 1; });
    TImageBuffer image;
    TImageParams params;
    Progress progress;
    std::vector<int> reported;
    // One report per row, as row × 100 / 40 in whole percent. Row 10 gives 25, which raises the
    // flag.
    progress.rec.fOnProgress = [&](void*, int percent) {
        reported.push_back(percent);
        if (percent >= 25)
            progress.aborting = true;
    };
    TMemoryStream stream(file.data(), file.size());
    ReadPngStream(stream, image, params, false, progress.rec);
    EXPECT_TRUE(progress.aborting);
    ASSERT_FALSE(reported.empty());
    // Ten reports in total. After the flag is raised at row 10 no further row is read or reported.
    EXPECT_EQ(reported.back(), 25);  // row 10 of 40
    EXPECT_EQ(reported.size(), 10u);
}

// A buffer of the same size keeps its pixels' storage, but not the alpha of the image
// it held: an opaque file leaves no alpha behind.
TEST(PngReader, AnEarlierImagesAlphaDoesNotSurviveTheRead) {
    const Bytes file = BuildPng({.Width = 2, .Height = 2}, [](int, int, int) { return 9; });
    TImageBuffer image;
    // Allocating gives the buffer an alpha plane, which is then made non-opaque. A stale alpha
    // would show up as HasAlpha after the read.
    ASSERT_TRUE(image.Allocate(2, 2, pf24RGB));
    image.Alpha()->SetPixel8(0, 0, 0);
    image.Alpha()->FullyOpaque = false;
    TImageParams params;
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    ReadPngStream(stream, image, params, false, progress.rec);
    ASSERT_FALSE(progress.aborting);
    // The file is plain RGB with no tRNS, so after the read no alpha may remain.
    EXPECT_FALSE(image.HasAlpha());
}

// ---------------------------------------------------------------- through the frame

TEST(PngFrame, LoadFileFindsPngByContentAndSaveLoadKeepsPixelsAlphaAndResolution) {
    test::TempDir dir;
    // The .bin name gives no hint of the format, so LoadFile has to recognise PNG from the file's
    // bytes.
    const auto path = dir / "picture.bin";
    {
        TImageIO io;
        TImageBuffer& image = *io.IOBitmap();
        image.Allocate(5, 4, pf24RGB);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                image.SetPixel24(x, y, {uint8_t(x * 40), uint8_t(y * 60), 77});
        TImageBuffer* alpha = image.Alpha();
        // Only (2, 1) is made translucent. Every other alpha value is expected back as 255, as (3,
        // 1) shows.
        alpha->SetPixel8(2, 1, 100);
        alpha->FullyOpaque = false;
        io.Params().SetDpiX(96);
        io.Params().SetDpiY(150);
        io.SavePngFile(path);
        ASSERT_FALSE(io.Aborting);
        EXPECT_EQ(io.Params().FileType, ftPNG);
    }
    TImageIO io;
    io.LoadFile(path);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftPNG);
    const TImageBuffer& image = *io.IOBitmap();
    ASSERT_EQ(image.PixelFormat(), pf24RGB);
    EXPECT_EQ(image.PixelAsRGB(4, 3), (TBGRTriple{160, 180, 77}));
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.AlphaIfAny()->GetPixel8(2, 1), 100);
    EXPECT_EQ(image.AlphaIfAny()->GetPixel8(3, 1), 255);
    EXPECT_EQ(io.Params().DpiX, 96);
    EXPECT_EQ(io.Params().DpiY, 150);
    // Four samples in the saved file: the alpha plane was written as a fourth channel.
    EXPECT_EQ(io.Params().SamplesPerPixel, 4);
}

TEST(PngFrame, ReadFileParamsGivesTheSizeAndLeavesTheImageAndBackground) {
    test::TempDir dir;
    const auto path = dir / "sized.png";
    {
        Bytes file = BuildPng({.Width = 300, .Height = 2, .Before = {{"bKGD", {0, 1, 0, 2, 0, 3}}}},
                              [](int, int, int) { return 0; });
        // The file is written to disk so that ReadFileParams goes through the path-based entry
        // point.
        TWideFileStream(path, TWideFileStream::Mode::Create).WriteExact(file.data(), file.size());
    }
    TImageIO io;
    // A 3 x 3 grey buffer and a background set up front. Both must be untouched by a params-only
    // read, even though the file has a 300 x 2 size and a bKGD chunk.
    io.IOBitmap()->Allocate(3, 3, pf8g);
    io.SetBackground(MakeColor(9, 9, 9));
    io.ReadFileParams(path);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftPNG);
    EXPECT_EQ(io.Params().Width, 300);
    EXPECT_EQ(io.Params().Height, 2);
    EXPECT_EQ(io.IOBitmap()->Width(), 3);
    EXPECT_EQ(io.EffectiveBackground(), MakeColor(9, 9, 9));
}

}  // namespace
}  // namespace morvane
