/*
 * Tests the GIF reader at two levels. ReadGifStream is called directly for pixel format,
 * transparency mask and per-image fields, and TImageIO's load path is checked composing animation
 * frames on the logical screen. Files are built in memory with GifBuilder, their image data
 * LZW-encoded by Data, and Read and Load wrap the two entry points. Load installs CountingDecode
 * as the params' decompress function, so tests can count how many images a load actually decoded.
 * The hostile tests feed malformed or truncated files and require each load to end quickly, either
 * aborting or with an image.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "codecs/gif/gifcodec.h"
#include "compress/lzw.h"
#include "gifbuilder.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::GifBuilder;
using test::GifRgb;

// Colours are given red, green, blue, as the builder writes them; Bgr reorders one into the
// blue-first TBGRTriple the bitmap reports.
constexpr GifRgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0},
    kBlue{0, 0, 255};

TBGRTriple Bgr(GifRgb c) {
    return TBGRTriple{c.b, c.g, c.r};
}

// An image's data block (code size byte, sub-blocks, terminator) from its indexes.
Bytes Data(const Bytes& indexes, int width, int height, int bits, bool interlaced = false) {
    // EXPECT_TRUE, not ASSERT_TRUE, because gtest's fatal assertions only compile in functions
    // returning void. GifLzwEncode takes the height before the width.
    TMemoryStream stream;
    EXPECT_TRUE(GifLzwEncode(stream, height, width, interlaced, indexes.data(), bits));
    return stream.Bytes();
}

// Counts the images decoded through the record's decompress reference.
std::atomic<int> gDecoded{0};
// Has the decompress function's signature so Load can put it in the params; it counts, then
// forwards to the real decoder. Tests reset gDecoded before each load.
void CountingDecode(TStream& stream, int32_t height, int32_t width, bool interlaced,
                    uint8_t* dest) {
    ++gDecoded;
    GifLzwDecode(stream, height, width, interlaced, dest);
}

// Count starts at -1 so a test can see whether the reader set it; Aborted mirrors the progress
// flag after the call.
struct ReadResult {
    TImageBuffer Bitmap;
    TImageParams Params;
    std::unique_ptr<TPixelMask> Mask;
    int32_t Count = -1;
    bool Aborted = false;
};

// Selects the image and the native format through the params before the call. The progress record
// points at a local flag the reader sets on failure, and the flag is copied into Aborted because
// it goes out of scope on return.
std::unique_ptr<ReadResult> Read(const Bytes& file, int32_t index = 0, bool native = false,
                                 bool paramsOnly = false, bool noAlpha = false) {
    auto result = std::make_unique<ReadResult>();
    result->Params.SetImageIndex(index);
    result->Params.IsNativePixelFormat = native;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream stream(file.data(), file.size());
    ReadGifStream(stream, result->Bitmap, result->Count, result->Params, progress, paramsOnly,
                  result->Mask, noAlpha);
    result->Aborted = aborting;
    return result;
}

// --- the reader ---

TEST(GifReader, PixelFormatByTable) {
    // Nine pixels a row: the last byte of a 1-bit row holds one pixel.
    const Bytes indexes{0, 1, 1, 0, 1, 0, 0, 1, 1,  //
                        1, 0, 0, 1, 0, 1, 1, 0, 0};
    const Bytes data = Data(indexes, 9, 2, 1);
    struct Case {
        const char* name;
        std::vector<GifRgb> table;
        bool native;
        TPixelFormatKind format;
    };
    // A table of black then white fits 1-bit grey, where bit 0 is black. White then black would
    // invert it, so the reader expands to 24-bit. In native mode other colours keep their indexes
    // in an 8-bit palette.
    const Case cases[] = {
        {"black then white", {kBlack, kWhite}, false, pf1g},
        {"white then black", {kWhite, kBlack}, false, pf24RGB},
        {"black then white, native", {kBlack, kWhite}, true, pf1g},
        {"two colours, native", {kRed, kBlue}, true, pf8p},
    };
    for (const Case& c : cases) {
        const Bytes file =
            GifBuilder().Screen(9, 2, c.table).Image(0, 0, 9, 2, data).Trailer().Bytes();
        auto r = Read(file, 0, c.native);
        ASSERT_FALSE(r->Aborted) << c.name;
        ASSERT_EQ(r->Bitmap.PixelFormat(), c.format) << c.name;
        ASSERT_EQ(r->Bitmap.Width(), 9);
        EXPECT_EQ(r->Params.BitsPerSample, 1);
        EXPECT_EQ(r->Params.ColorMapCount, 2);
        EXPECT_EQ(r->Params.SamplesPerPixel, 1);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 9; ++x) {
                const uint8_t index = indexes[size_t(y * 9 + x)];
                // Palette images hold the index itself; the others are compared through the
                // table's colour.
                if (c.format == pf8p)
                    EXPECT_EQ(r->Bitmap.GetPixel8(x, y), index) << c.name;
                else
                    EXPECT_EQ(r->Bitmap.PixelAsRGB(x, y), Bgr(c.table[index])) << c.name << x;
            }
        }
        if (c.format == pf8p) {
            EXPECT_EQ(r->Bitmap.PaletteEntry(1), Bgr(kBlue));
            EXPECT_EQ(r->Bitmap.PaletteColors, 2);
        }
    }
}

// Control(0x01, 7, 2) sets the transparent flag with index 2, green, which is reported in every
// case. A mask appears only when some pixel uses index 2 and alpha is wanted.
TEST(GifReader, TransparentIndexMakesAMaskOnlyWhenUsed) {
    const std::vector<GifRgb> table{kBlack, kRed, kGreen, kBlue};
    struct Case {
        const char* name;
        Bytes indexes;
        bool noAlpha;
        bool mask;
    };
    const Case cases[] = {
        {"used", {0, 2, 1, 2}, false, true},
        {"not used", {0, 1, 1, 3}, false, false},
        {"used, alpha not wanted", {0, 2, 1, 2}, true, false},
    };
    for (const Case& c : cases) {
        const Bytes file = GifBuilder()
                               .Screen(2, 2, table)
                               .Control(0x01, 7, 2)
                               .Image(0, 0, 2, 2, Data(c.indexes, 2, 2, 2))
                               .Trailer()
                               .Bytes();
        auto r = Read(file, 0, false, false, c.noAlpha);
        ASSERT_FALSE(r->Aborted) << c.name;
        EXPECT_TRUE(r->Params.GifFlagTranspColor);
        EXPECT_EQ(r->Params.GifTranspColor, Bgr(kGreen));
        ASSERT_EQ(r->Mask != nullptr, c.mask) << c.name;
        if (r->Mask) {
            // Row-major i gives x = i % 2, y = i / 2; the mask is 0 where the index was 2 and 255
            // elsewhere.
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(r->Mask->GetPixel(i % 2, i / 2), c.indexes[size_t(i)] == 2 ? 0 : 255);
        }
    }
}

TEST(GifReader, FieldsComeFromTheSelectedImage) {
    const std::vector<GifRgb> global{kBlack, kWhite, kRed, kBlue};
    const std::vector<GifRgb> local{kGreen, kBlue};
    // The screen's background index 2 is red in the global table. Image 1 has a local table of two
    // colours, hence BitsPerSample 1 and the local ColorMap; its pixel (0,0) is index 1, blue in
    // that table.
    const Bytes file = GifBuilder()
                           .Screen(20, 10, global, 2, "GIF87a")
                           .Comment({"first", std::string("cut\0here", 8), ""})
                           .Control(0x08 | 0x01, 12, 3)  // disposal 2, transparent 3
                           .Image(0, 0, 2, 2, Data({0, 1, 2, 3}, 2, 2, 2))
                           .Raw({0x21, 0x01, 0x02, 0xAA, 0xBB, 0x00})  // plain text: skipped
                           .Control(0x04, 30, 1)                       // disposal 1
                           .Image(5, 6, 3, 1, Data({1, 0, 1}, 3, 1, 1), true, local)
                           .Comment({"last"})
                           .Trailer()
                           .Bytes();
    auto r = Read(file, 1);
    ASSERT_FALSE(r->Aborted);
    // Count and ImageCount give every image in the file even though only image 1 is read.
    EXPECT_EQ(r->Count, 2);
    EXPECT_EQ(r->Params.ImageCount, 2);
    EXPECT_EQ(r->Params.GifImageCount, 2);
    EXPECT_EQ(r->Params.GifVersion, "GIF87a");
    EXPECT_EQ(r->Params.GifScreenWidth, 20);
    EXPECT_EQ(r->Params.GifScreenHeight, 10);
    EXPECT_EQ(r->Params.GifBackground, Bgr(kRed));
    EXPECT_EQ(r->Params.GifXPos, 5);
    EXPECT_EQ(r->Params.GifYPos, 6);
    EXPECT_EQ(r->Params.Width, 3);
    EXPECT_EQ(r->Params.Height, 1);
    EXPECT_EQ(r->Params.GifDelayTime, 30);
    EXPECT_EQ(r->Params.GifDisposalMethod, 1);
    EXPECT_FALSE(r->Params.GifFlagTranspColor);
    EXPECT_TRUE(r->Params.GifInterlaced);
    EXPECT_EQ(r->Params.BitsPerSample, 1);
    EXPECT_EQ(r->Params.ColorMap, (std::vector<TRGB>{{0, 255, 0}, {0, 0, 255}}));
    // Comments come from the whole file, not the selected image. The text holding a NUL is cut
    // there, and the empty comment leaves no entry.
    EXPECT_EQ(r->Params.GifComments, (std::vector<std::string>{"first", "cut", "last"}));
    EXPECT_EQ(r->Bitmap.PixelAsRGB(0, 0), Bgr(kBlue));

    // The first image's own control extension.
    auto first = Read(file, 0);
    // Image 0's own control: 0x08 is disposal 2, the delay is 12, and transparent index 3 is blue
    // in the global table.
    EXPECT_EQ(first->Params.GifDisposalMethod, 2);
    EXPECT_EQ(first->Params.GifDelayTime, 12);
    EXPECT_EQ(first->Params.GifTranspColor, Bgr(kBlue));
}

// --- the load: composition ---

// A 4 x 3 screen: image 0 all red (disposal 1), image 1 green at (1,1) 2 x 1 (disposal
// 2: restored before the next), image 2 blue at (3,2) 1 x 1.
Bytes ThreeImageFile() {
    const std::vector<GifRgb> table{kBlack, kRed, kGreen, kBlue};
    // Bytes(12, 1) fills image 0 with index 1, red; background index 0 is black.
    return GifBuilder()
        .Screen(4, 3, table, 0)
        .Comment({"once"})
        .Control(0x04, 0, 0)
        .Image(0, 0, 4, 3, Data(Bytes(12, 1), 4, 3, 2))
        .Control(0x08, 0, 0)
        .Image(1, 1, 2, 1, Data({2, 2}, 2, 1, 2))
        .Control(0x04, 0, 0)
        .Image(3, 2, 1, 1, Data({3}, 1, 1, 2))
        .Trailer()
        .Bytes();
}

// Holds the TImageIO on the heap; Bitmap and Params reach its buffer and parameters.
struct Loaded {
    std::unique_ptr<TImageIO> IO = std::make_unique<TImageIO>();
    TImageBuffer& Bitmap() { return *IO->IOBitmap(); }
    TImageParams& Params() { return IO->Params(); }
};

// The index and the counting decoder are set before LoadGifStream reads, so the load uses both.
std::unique_ptr<Loaded> Load(const Bytes& file, int32_t index = 0) {
    auto loaded = std::make_unique<Loaded>();
    loaded->Params().SetImageIndex(index);
    loaded->Params().GifLzwDecompress = CountingDecode;
    TMemoryStream stream(file.data(), file.size());
    loaded->IO->LoadGifStream(stream);
    return loaded;
}

TEST(GifLoad, ComposesEachImageOnceOnTheScreen) {
    const Bytes file = ThreeImageFile();
    struct Case {
        int32_t index;
        const char* rows[3];  // R red, G green, B blue, . background (black, transparent)
    };
    // For index 2, image 1's disposal 2 returns its two pixels to the background, black and
    // transparent, before image 2 puts blue at (3,2). Index 1 shows image 1 still in place.
    const Case cases[] = {
        {0, {"RRRR", "RRRR", "RRRR"}},
        {1, {"RRRR", "RGGR", "RRRR"}},
        {2, {"RRRR", "R..R", "RRRB"}},
    };
    for (const Case& c : cases) {
        gDecoded = 0;
        auto loaded = Load(file, c.index);
        ASSERT_FALSE(loaded->IO->Aborting) << c.index;
        // One decode per image up to the wanted one, none after it.
        EXPECT_EQ(gDecoded, c.index + 1);
        TImageBuffer& bitmap = loaded->Bitmap();
        ASSERT_EQ(bitmap.Width(), 4);
        ASSERT_EQ(bitmap.Height(), 3);
        ASSERT_EQ(bitmap.PixelFormat(), pf24RGB);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                const char want = c.rows[y][x];
                const GifRgb colour = want == 'R'   ? kRed
                                      : want == 'G' ? kGreen
                                      : want == 'B' ? kBlue
                                                    : kBlack;
                EXPECT_EQ(bitmap.PixelAsRGB(x, y), Bgr(colour)) << c.index << " " << x << "," << y;
                const TImageBuffer* alpha = bitmap.AlphaIfAny();
                // With no alpha buffer every pixel counts as opaque, so only '.' may be
                // transparent.
                EXPECT_EQ(alpha ? alpha->GetPixel8(x, y) : 255, want == '.' ? 0 : 255);
            }
        }
        EXPECT_EQ(loaded->Params().ImageCount, 3);
        EXPECT_EQ(loaded->Params().GifXPos, 0);
        EXPECT_EQ(loaded->Params().GifYPos, 0);
        EXPECT_EQ(loaded->Params().GifDisposalMethod, 2);
        EXPECT_EQ(loaded->Params().GifImageIndex, c.index);
        EXPECT_EQ(loaded->Params().GifComments, std::vector<std::string>{"once"});
        // The screens of images 0 and 1 cover every pixel, so they must have no transparency.
        EXPECT_FALSE(loaded->Bitmap().HasTransparency() && c.index < 2);
    }
}

// A single image is not placed on its 10 x 10 screen: the bitmap is its own 3 x 2, and its place
// stays in GifXPos. Pixel (2,1) is index 0 of row 0,1,0, black. Asking for image 1 of a one-image
// file aborts but still reports the count.
TEST(GifLoad, OneImageKeepsItsOwnSizeAndAnIndexBeyondFails) {
    const Bytes file = GifBuilder()
                           .Screen(10, 10, {kBlack, kRed})
                           .Image(4, 4, 3, 2, Data({1, 0, 1, 0, 1, 0}, 3, 2, 1))
                           .Trailer()
                           .Bytes();
    auto loaded = Load(file);
    ASSERT_FALSE(loaded->IO->Aborting);
    EXPECT_EQ(loaded->Bitmap().Width(), 3);
    EXPECT_EQ(loaded->Bitmap().Height(), 2);
    EXPECT_EQ(loaded->Params().GifXPos, 4);
    EXPECT_EQ(loaded->Bitmap().PixelAsRGB(2, 1), Bgr(kBlack));

    auto beyond = Load(file, 1);
    EXPECT_TRUE(beyond->IO->Aborting);
    EXPECT_EQ(beyond->Params().ImageCount, 1);
}

// ReadFileParams fills size, type and count from the headers alone, so the counting decoder stays
// at 0.
TEST(GifLoad, FileParamsDecodeNothing) {
    test::TempDir dir;
    const auto path = dir.path() / "three.gif";
    const Bytes file = ThreeImageFile();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    TImageIO io;
    io.Params().GifLzwDecompress = CountingDecode;
    gDecoded = 0;
    io.ReadFileParams(path);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(gDecoded, 0);
    EXPECT_EQ(io.Params().FileType, ftGIF);
    EXPECT_EQ(io.Params().Width, 4);
    EXPECT_EQ(io.Params().Height, 3);
    EXPECT_EQ(io.Params().ImageCount, 3);

    // And the job's way in: detection by content, then the composed first image.
    io.LoadFile(path);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.IOBitmap()->Width(), 4);
}

// --- hostile input ---

// Codes that fill the table of code size 2 without a Clear, then go on.
Bytes FillWithoutClear() {
    // Clear, 0, then each next free code (6, 7, ...) until 4096 entries exist, one more.
    std::vector<std::pair<uint32_t, int>> codes{{4, 3}, {0, 3}};
    // With code size 2, Clear is 4, End 5 and the first free code 6, and codes start 3 bits wide.
    // Each code sent is the one not yet in the table, which the decoder must build from the
    // previous string, so strings grow one pixel at a time. The width grows when next reaches 1 <<
    // width: 6 and 7 go at 3 bits, then 8 onward at 4, up to 12.
    int width = 3;
    for (uint32_t next = 6; next < 4096;) {
        codes.push_back({next, width});
        if (++next >= (1u << width) && width < 12)
            ++width;
    }
    // At 4096 entries the table is full; two more codes follow at 12 bits with no Clear.
    codes.push_back({1, 12});
    codes.push_back({1, 12});
    Bytes packed;
    uint64_t bits = 0;
    int count = 0;
    // Codes are packed least significant bit first: each is ORed in above the bits held, and whole
    // bytes are taken off the bottom.
    for (auto [code, w] : codes) {
        bits |= uint64_t(code) << count;
        for (count += w; count >= 8; count -= 8, bits >>= 8)
            packed.push_back(uint8_t(bits));
    }
    packed.push_back(uint8_t(bits));
    Bytes data{2};
    // The packed codes go in sub-blocks of at most 255 bytes, after the code size byte 2 and
    // before the zero terminator.
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - at);
        data.push_back(uint8_t(n));
        data.insert(data.end(), packed.begin() + ptrdiff_t(at), packed.begin() + ptrdiff_t(at + n));
    }
    data.push_back(0);
    return data;
}

TEST(GifHostile, EndsInAbortingOrAnImage) {
    const std::vector<GifRgb> table{kBlack, kRed, kGreen, kBlue};
    const Bytes four = Data({1, 2, 3, 1}, 2, 2, 2);
    // Copies valid data and replaces only its first byte, the minimum code size.
    auto withCodeSize = [&](uint8_t size) {
        Bytes data = four;
        data[0] = size;
        return data;
    };
    // A comment extension of 4000 full 255-byte sub-blocks, about a megabyte, then its terminator.
    Bytes hugeComment{0x21, 0xFE};
    for (int i = 0; i < 4000; ++i) {
        hugeComment.push_back(255);
        hugeComment.insert(hugeComment.end(), 255, 'c');
    }
    hugeComment.push_back(0);
    struct Case {
        const char* name;
        Bytes file;
        bool loads;
        int width, height;
        int32_t index = 0;
    };
    // Each case gives whether the load must succeed, the bitmap size if so, and the image index to
    // load, 0 unless given.
    const Case cases[] = {
        {"not GIF",
         GifBuilder().Screen(2, 2, table, 0, "GIX89a").Image(0, 0, 2, 2, four).Trailer().Bytes(),
         false, 0, 0},
        {"header only", GifBuilder().Screen(2, 2, {}).Bytes(), false, 0, 0},
        {"no image", GifBuilder().Screen(2, 2, table).Trailer().Bytes(), false, 0, 0},
        {"huge screen, ten bytes",
         GifBuilder()
             .Screen(65535, 65535, {})
             .Image(0, 0, 65535, 65535, {2, 2, 0x4C, 0x01, 0})
             .Trailer()
             .Bytes(),
         false, 0, 0},
        {"huge frame among two",
         GifBuilder()
             .Screen(65535, 65535, table)
             .Image(0, 0, 1, 1, Data({1}, 1, 1, 2))
             .Image(0, 0, 2, 2, four)
             .Trailer()
             .Bytes(),
         false, 0, 0},
        {"zero width", GifBuilder().Screen(0, 2, table).Image(0, 0, 0, 2, {2, 0}).Trailer().Bytes(),
         false, 0, 0},
        {"zero-sized frame before",
         GifBuilder()
             .Screen(2, 2, table)
             .Image(0, 0, 0, 0, {2, 0})
             .Image(0, 0, 2, 2, four)
             .Trailer()
             .Bytes(),
         true, 2, 2, 1},
        {"frame larger than screen",
         GifBuilder()
             .Screen(1, 1, table)
             .Image(0, 0, 1, 1, Data({3}, 1, 1, 2))
             .Image(0, 0, 2, 2, four)
             .Trailer()
             .Bytes(),
         true, 2, 2, 1},
        {"frame outside screen",
         GifBuilder()
             .Screen(2, 2, table)
             .Image(0, 0, 2, 2, four)
             .Image(60000, 60000, 2, 2, four)
             .Trailer()
             .Bytes(),
         true, 2, 2},
        {"code size 0",
         GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, withCodeSize(0)).Trailer().Bytes(),
         false, 0, 0},
        {"code size 1",
         GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, withCodeSize(1)).Trailer().Bytes(),
         false, 0, 0},
        {"code size 10",
         GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, withCodeSize(10)).Trailer().Bytes(),
         false, 0, 0},
        {"code size 255",
         GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, withCodeSize(255)).Trailer().Bytes(),
         false, 0, 0},
        // 8.4 million pixels of codes, then the full table is used: the image is larger.
        {"table full without Clear",
         GifBuilder()
             .Screen(3000, 3000, table)
             .Image(0, 0, 3000, 3000, FillWithoutClear())
             .Trailer()
             .Bytes(),
         false, 0, 0},
        {"too much data",
         GifBuilder()
             .Screen(2, 2, table)
             .Image(0, 0, 2, 2, Data(Bytes(500, 1), 500, 1, 2))
             .Trailer()
             .Bytes(),
         true, 2, 2},
        {"too little data",
         GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, Data({3}, 1, 1, 2)).Trailer().Bytes(),
         true, 2, 2},
        // The code size byte and the end of the file: an image of background.
        {"no data", GifBuilder().Screen(2, 2, table).Image(0, 0, 2, 2, {2}).Bytes(), true, 2, 2},
        {"huge comment",
         GifBuilder()
             .Screen(2, 2, table)
             .Raw(hugeComment)
             .Image(0, 0, 2, 2, four)
             .Trailer()
             .Bytes(),
         true, 2, 2},
        {"control block too long",
         GifBuilder()
             .Screen(2, 2, table)
             .Raw({0x21, 0xF9, 6, 1, 0, 0, 1, 9, 9, 0})
             .Image(0, 0, 2, 2, four)
             .Trailer()
             .Bytes(),
         true, 2, 2},
    };
    for (const Case& c : cases) {
        // Each load must end within 5 seconds, failed or not. The size is checked only for loads
        // expected to succeed that did.
        const auto start = std::chrono::steady_clock::now();
        auto loaded = Load(c.file, c.index);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(!loaded->IO->Aborting, c.loads) << c.name;
        if (c.loads && !loaded->IO->Aborting) {
            EXPECT_EQ(loaded->Bitmap().Width(), c.width) << c.name;
            EXPECT_EQ(loaded->Bitmap().Height(), c.height) << c.name;
        }
    }
}

// Loads every prefix of the three-image file, from empty to whole, for images 0 and 2. Fewer than
// 13 bytes cannot hold the 6-byte signature and the 7-byte screen descriptor, so those must abort.
// Longer prefixes may abort or give a bitmap, but never an empty one.
TEST(GifHostile, EveryPrefixEndsCleanly) {
    const Bytes whole = ThreeImageFile();
    for (size_t n = 0; n <= whole.size(); ++n) {
        const Bytes prefix(whole.begin(), whole.begin() + ptrdiff_t(n));
        for (int32_t index : {0, 2}) {
            auto loaded = Load(prefix, index);
            if (n < 13) {
                EXPECT_TRUE(loaded->IO->Aborting) << n;
            }
            if (!loaded->IO->Aborting) {
                EXPECT_GT(loaded->Bitmap().Width(), 0);
            }
        }
    }
}

}  // namespace
}  // namespace morvane
