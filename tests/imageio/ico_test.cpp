/*
 * Exercises the icon reader and writer of TImageIO with files built in memory by the test
 * builders: BmpFile and IconBitmap make an entry's bitmap, BuildPng makes a PNG entry, and
 * BuildIco wraps entries in a directory, each given as width, height, colour count, planes, bit
 * count and data. LoadIcon sets the background, reads through LoadIcoStream and keeps the Aborting
 * flag. The read tests then check colours, alpha, pixel format and the IcoSizes and IcoBitCounts
 * records. The write tests save through SaveIcon, decode the written directory with EntryOf and
 * often load the result again. Malformed or cut files must end with Aborting set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bmpfixtures.h"
#include "byteorder.h"
#include "icobuilder.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "pngbuilder.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BmpFile;
using test::IcoEntrySpec;

// Fields run blue, green, red, so kRed is {0, 0, 255} and kBlue is {255, 0, 0}.
constexpr TBGRTriple kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};
constexpr TBGRTriple kBlack{0, 0, 0}, kWhite{255, 255, 255};

// Loads `file` as an icon through the frame, as a job does.
struct Loaded {
    TImageIO io;
    // A copy of io.Aborting taken right after the load, before any later call on io can change the
    // flag.
    bool Aborted = false;
    const TImageBuffer& Image() { return *io.IOBitmap(); }
    // Reads 255 where the image has no alpha buffer at all, so a wholly opaque image and an opaque
    // alpha pixel compare alike.
    int AlphaAt(int x, int y) {
        const TImageBuffer* alpha = Image().AlphaIfAny();
        return alpha ? alpha->GetPixel8(x, y) : 255;
    }
};

// The background must be in Params().IcoBackground before LoadIcoStream, because masked pixels
// take it during the load; the Loaded sits behind a unique_ptr, so its TImageIO is never moved
// after loading.
std::unique_ptr<Loaded> LoadIcon(const Bytes& file, TBGRTriple background = kWhite) {
    auto loaded = std::make_unique<Loaded>();
    loaded->io.Params().IcoBackground = background;
    TMemoryStream stream(file.data(), file.size());
    loaded->io.LoadIcoStream(stream);
    loaded->Aborted = loaded->io.Aborting;
    return loaded;
}

// Writes into an empty memory stream and returns all of its bytes. The caller checks io.Aborting,
// because a failed save can still leave bytes, as the 256-pixel test shows.
Bytes SaveIcon(TImageIO& io) {
    TMemoryStream out;
    io.SaveIcoStream(out);
    return out.Bytes();
}

// Palette entries as stored: blue, green, red, 0.
std::vector<std::vector<uint8_t>> Palette16() {
    // Sixteen four-byte entries, all black except indices 1 to 3, so a 4-bit index of 1, 2 or 3
    // reads as red, green or blue.
    std::vector<std::vector<uint8_t>> palette(16, {0, 0, 0, 0});
    palette[1] = {0, 0, 255, 0};  // red
    palette[2] = {0, 255, 0, 0};  // green
    palette[3] = {255, 0, 0, 0};  // blue
    return palette;
}

// A 2 x 2 4-bit icon: top row red, blue; bottom row green, red, whose right pixel the
// mask makes transparent.
Bytes FourBitIcon() {
    BmpFile bmp;
    bmp.Width = 2;
    bmp.Height = 4;  // colour rows and mask rows
    bmp.Bits = 4;
    bmp.Palette = Palette16();
    // ColorsUsed 0 leaves the palette size to the bit depth, which is 16 entries at 4 bits.
    bmp.ColorsUsed = 0;
    // Rows run bottom first and are padded to four bytes. The high nibble is the left pixel, so
    // 0x21 is index 2 (green) then index 1 (red). In the 1-bit mask the left pixel is the high
    // bit, so 0x40 sets the second bit and marks the right pixel.
    bmp.Pixels = {
        0x21, 0, 0, 0,  // bottom colour row: green, red
        0x13, 0, 0, 0,  // top colour row: red, blue
        0x40, 0, 0, 0,  // bottom mask row: the right pixel transparent
        0x00, 0, 0, 0,  // top mask row: opaque
    };
    // The directory entry is 2 x 2 with colour count 16 and with planes and bit count 0, so the
    // depth can come only from the colour count or the bitmap header.
    return test::BuildIco({{2, 2, 16, 0, 0, test::IconBitmap(bmp)}});
}

// A 2 x 1 32-bit icon with the given fourth bytes and mask row.
Bytes ThirtyTwoBitIcon(uint8_t alpha0, uint8_t alpha1, uint8_t maskRow) {
    BmpFile bmp;
    bmp.Width = 2;
    // Height 2 is one colour row and one mask row. A 32-bit row of two pixels is eight bytes and
    // needs no padding, while the 1-bit mask row is padded to four bytes; 0x80 marks the left
    // pixel and 0xC0 marks both.
    bmp.Height = 2;
    bmp.Bits = 32;
    bmp.Pixels = {
        0, 0, 255, alpha0, 255, 0, 0, alpha1,  // red, blue
        maskRow, 0, 0, 0,
    };
    return test::BuildIco({{2, 1, 0, 1, 32, test::IconBitmap(bmp)}});
}

TEST(IcoRead, TransparentPixelOfAFourBitIconTakesTheBackgroundWithAlphaZero) {
    const TBGRTriple background{10, 20, 30};
    auto loaded = LoadIcon(FourBitIcon(), background);
    ASSERT_FALSE(loaded->Aborted);
    const TImageBuffer& image = loaded->Image();
    ASSERT_EQ(image.Width(), 2);
    ASSERT_EQ(image.Height(), 2);
    // The 4-bit palette image is widened to pf24RGB. The transparent pixel is (1, 1), the bottom
    // right, and it holds the background colour.
    EXPECT_EQ(image.PixelFormat(), pf24RGB);
    EXPECT_EQ(test::ColourAt(image, 0, 0), kRed);
    EXPECT_EQ(test::ColourAt(image, 1, 0), kBlue);
    EXPECT_EQ(test::ColourAt(image, 0, 1), kGreen);
    EXPECT_EQ(test::ColourAt(image, 1, 1), background);
    EXPECT_EQ(loaded->AlphaAt(1, 1), 0);
    EXPECT_EQ(loaded->AlphaAt(0, 1), 255);
    EXPECT_EQ(loaded->AlphaAt(0, 0), 255);
    // IcoSizes keeps the directory's size for each entry.
    EXPECT_EQ(loaded->io.Params().IcoSizes[0], (TIcoSize{2, 2}));
    EXPECT_EQ(loaded->io.Params().IcoBitCounts[0], 4);  // from the colour count of 16
}

TEST(IcoRead, ThirtyTwoBitIconTakesAlphaFromItsFourthBytesOrElseFromTheMask) {
    {
        SCOPED_TRACE("every fourth byte 0: the mask (left pixel transparent)");
        // Both fourth bytes are 0, so the mask row 0x80 decides and makes the left pixel
        // transparent.
        auto loaded = LoadIcon(ThirtyTwoBitIcon(0, 0, 0x80));
        ASSERT_FALSE(loaded->Aborted);
        EXPECT_EQ(loaded->AlphaAt(0, 0), 0);
        EXPECT_EQ(loaded->AlphaAt(1, 0), 255);
        EXPECT_EQ(test::ColourAt(loaded->Image(), 0, 0), kRed);  // colour kept
    }
    {
        SCOPED_TRACE("alpha bytes written: they win over the mask");
        // The fourth bytes 128 and 255 are not all zero, so they become the alpha. The mask 0xC0,
        // which would hide both pixels, is ignored.
        auto loaded = LoadIcon(ThirtyTwoBitIcon(128, 255, 0xC0));
        ASSERT_FALSE(loaded->Aborted);
        EXPECT_EQ(loaded->AlphaAt(0, 0), 128);
        EXPECT_EQ(loaded->AlphaAt(1, 0), 255);
    }
    {
        SCOPED_TRACE("fully opaque: no alpha at all");
        // Zero fourth bytes and an empty mask leave every pixel opaque, and no transparency is
        // reported.
        auto loaded = LoadIcon(ThirtyTwoBitIcon(0, 0, 0));
        ASSERT_FALSE(loaded->Aborted);
        EXPECT_FALSE(loaded->Image().HasTransparency());
    }
}

TEST(IcoRead, OneBitMaskGivesTheBackgroundOrInvertsTheScreen) {
    BmpFile bmp;
    bmp.Width = 4;
    bmp.Height = 2;
    bmp.Bits = 1;
    bmp.Palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // Pixels: black, white, black (transparent), white (transparent: inverts).
    bmp.Pixels = {0x50, 0, 0, 0, 0x30, 0, 0, 0};
    // The colour row 0x50 gives indices 0, 1, 0, 1 (black, white, black, white), and the mask row
    // 0x30 marks pixels 2 and 3. The directory's colour count is 2.
    const Bytes file = test::BuildIco({{4, 1, 2, 0, 0, test::IconBitmap(bmp)}});
    for (const TBGRTriple background : {kWhite, kBlack}) {
        auto loaded = LoadIcon(file, background);
        ASSERT_FALSE(loaded->Aborted);
        const TImageBuffer& image = loaded->Image();
        ASSERT_EQ(image.PixelFormat(), pf1g);
        // A masked black pixel takes the background: 255 on white, 0 on black. A masked white
        // pixel inverts it: 0 on white, 255 on black. The image stays 1-bit in both runs.
        const bool white = background == kWhite;
        EXPECT_EQ(test::Samples(image), (std::vector<std::vector<int>>{
                                            {0, 255, white ? 255 : 0, white ? 0 : 255}}));
        EXPECT_EQ(loaded->AlphaAt(1, 0), 255);
        EXPECT_EQ(loaded->AlphaAt(2, 0), 0);
        EXPECT_EQ(loaded->AlphaAt(3, 0), 0);
    }
}

TEST(IcoRead, TwentyFourBitMaskMakesPixelsTransparent) {
    BmpFile bmp;
    bmp.Width = 1;
    bmp.Height = 4;
    bmp.Bits = 24;
    // Each 24-bit row is three bytes plus one byte of padding. The colour rows are bottom red then
    // top blue, and the mask rows are bottom 0x80 then top 0. So the bottom pixel (0, 1) is masked
    // and loads as the white default background with alpha 0.
    bmp.Pixels = {0, 0, 255, 0, 255, 0, 0, 0, 0x80, 0, 0, 0, 0x00, 0, 0, 0};  // bottom red, top blue
    auto loaded = LoadIcon(test::BuildIco({{1, 2, 0, 1, 24, test::IconBitmap(bmp)}}));
    ASSERT_FALSE(loaded->Aborted);
    EXPECT_EQ(test::ColourAt(loaded->Image(), 0, 0), kBlue);
    EXPECT_EQ(test::ColourAt(loaded->Image(), 0, 1), kWhite);
    EXPECT_EQ(loaded->AlphaAt(0, 1), 0);
    EXPECT_EQ(loaded->AlphaAt(0, 0), 255);
}

TEST(IcoRead, PngEntryLoadsThroughThePngReader) {
    test::PngSpec spec;
    spec.Width = 2;
    spec.Height = 1;
    // Colour type 6 is RGBA at 8 bits per sample.
    spec.ColourType = 6;
    const Bytes png = test::BuildPng(spec, [](int x, int, int c) {
        // Indexed as kPixels[x][c]: pixel 0 is opaque red and pixel 1 is blue with alpha 0.
        static const int kPixels[2][4] = {{255, 0, 0, 255}, {0, 0, 255, 0}};
        return kPixels[x][c];
    });
    // Zero size bytes stand for 256; the only entry is used all the same.
    auto loaded = LoadIcon(test::BuildIco({{0, 0, 0, 1, 32, png}}));
    ASSERT_FALSE(loaded->Aborted);
    ASSERT_EQ(loaded->Image().Width(), 2);
    EXPECT_EQ(test::ColourAt(loaded->Image(), 0, 0), kRed);
    EXPECT_EQ(loaded->AlphaAt(0, 0), 255);
    EXPECT_EQ(loaded->AlphaAt(1, 0), 0);
    // The zero size bytes are recorded as they stand, not as 256.
    EXPECT_EQ(loaded->io.Params().IcoSizes[0], (TIcoSize{0, 0}));
}

TEST(IcoRead, BmpFileUnderAnIconNameLoadsAsBmp) {
    BmpFile bmp;
    bmp.Width = 1;
    bmp.Height = 1;
    bmp.Pixels = {0, 255, 0, 0};
    // bmp.Build() makes a whole BMP file rather than an icon bitmap, and LoadIcoStream still reads
    // it, here as one green pixel.
    auto loaded = LoadIcon(bmp.Build());
    ASSERT_FALSE(loaded->Aborted);
    EXPECT_EQ(test::ColourAt(loaded->Image(), 0, 0), kGreen);
}

TEST(IcoRead, SizeComesFromTheBitmapWhenTheDirectoryDisagrees) {
    BmpFile bmp;
    bmp.Width = 2;
    bmp.Height = 4;
    bmp.Bits = 4;
    bmp.Palette = Palette16();
    // The 16 zero bytes are two colour rows and two mask rows of four bytes each.
    bmp.Pixels.assign(16, 0);  // colour rows and mask rows of a 2 x 2 image
    struct Case {
        const char* what;
        uint8_t width, height;
        int32_t headerWidth, headerHeight;
        int expectWidth, expectHeight;
    };
    // Each case gives the directory's width and height bytes, the header's width and doubled
    // height, and the size the load must produce. Only the forged case has a header other than 2 x
    // 4.
    const Case cases[] = {
        {"directory agrees", 2, 2, 2, 4, 2, 2},
        {"height byte lies", 2, 9, 2, 4, 2, 2},
        {"width byte lies", 7, 2, 2, 4, 2, 2},
        {"zero bytes mean the bitmap's size", 0, 0, 2, 4, 2, 2},
        // A bitmap header too large to believe: the directory's size is read.
        {"forged header", 2, 2, 65535, 65535, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies the shared bitmap and overrides only its header size, so every case carries the
        // same 16 bytes of pixel data.
        BmpFile entry = bmp;
        entry.Width = c.headerWidth;
        entry.Height = c.headerHeight;
        auto loaded = LoadIcon(test::BuildIco({{c.width, c.height, 16, 0, 0, test::IconBitmap(entry)}}));
        EXPECT_FALSE(loaded->Aborted);
        EXPECT_EQ(loaded->Image().Width(), c.expectWidth);
        EXPECT_EQ(loaded->Image().Height(), c.expectHeight);
    }
}

TEST(IcoRead, ParamsOnlyGivesTheSizeAndTheDirectory) {
    test::TempDir dir;
    const Bytes file = FourBitIcon();
    // ReadFileParams takes a path rather than a stream, so the icon goes to a temporary file
    // first. The result must give the type, the size and the directory without setting Aborting.
    test::WriteBytes(dir / "a.ico", std::string(file.begin(), file.end()));
    TImageIO io;
    io.ReadFileParams(dir / "a.ico");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftICO);
    EXPECT_EQ(io.Params().Width, 2);
    EXPECT_EQ(io.Params().Height, 2);
    EXPECT_EQ(io.Params().IcoSizes[0], (TIcoSize{2, 2}));
}

TEST(IcoRead, ImageIndexChoosesTheEntry) {
    BmpFile small;
    small.Width = 1;
    small.Height = 2;
    // One pixel of three bytes plus a pad byte, then a four-byte mask row. The wide copy's 16
    // bytes are a 3-pixel row padded from 9 to 12 bytes, plus a mask row.
    small.Pixels = {0, 0, 255, 0, 0, 0, 0, 0};  // red, mask
    BmpFile wide = small;
    wide.Width = 3;
    wide.Pixels.assign(16, 0);
    const Bytes file = test::BuildIco(
        {{1, 1, 0, 1, 24, test::IconBitmap(small)}, {3, 1, 0, 1, 24, test::IconBitmap(wide)}});
    {
        TImageIO io;
        // Index 1 picks the second directory entry, the 3-pixel one.
        io.Params().SetImageIndex(1);
        TMemoryStream stream(file.data(), file.size());
        io.LoadIcoStream(stream);
        EXPECT_FALSE(io.Aborting);
        EXPECT_EQ(io.IOBitmap()->Width(), 3);
    }
    {
        SCOPED_TRACE("an index outside the directory loads nothing and fails nothing");
        TImageIO io;
        // The directory has entries 0 and 1 only.
        io.Params().SetImageIndex(2);
        TMemoryStream stream(file.data(), file.size());
        io.LoadIcoStream(stream);
        EXPECT_FALSE(io.Aborting);
        EXPECT_TRUE(io.IOBitmap()->IsEmpty());
    }
}

// Files that lie: each must end with Aborting, never a crash or a read past the data.
TEST(IcoRead, MalformedIconsFailCleanly) {
    const Bytes good = FourBitIcon();
    auto withByte = [&](size_t at, uint8_t value) {
        Bytes file = good;
        file[at] = value;
        return file;
    };
    test::PngSpec huge;
    huge.StatedWidth = 1u << 30;
    huge.StatedHeight = 1u << 30;
    const Bytes hugePng = test::BuildPng(huge, [](int, int, int) { return 0; });
    BmpFile noDepth;
    noDepth.Width = 1;
    noDepth.Height = 2;
    // Bits 0 in the header, together with planes, bit count and colour count all 0 in the entry,
    // leave no depth to read anywhere.
    noDepth.Bits = 0;
    noDepth.Pixels.assign(8, 0);

    struct Case {
        const char* what;
        Bytes file;
    };
    // The directory starts at byte 6, and an entry's offset is its bytes 12 to 15. So 6 + 14
    // writes 0x7F into the offset's third byte, far past the file, and 6 + 12 sets its low byte to
    // 2, inside the header. The bitmap starts at 22, so 22 + 14 is the header's bit count. Cutting
    // 14 bytes removes the 8 mask bytes and 6 of the 8 colour bytes.
    const std::vector<Case> cases = {
        {"header only", Bytes(good.begin(), good.begin() + 6)},
        {"no entries", test::BuildIco({})},
        {"offset past the end", withByte(6 + 14, 0x7F)},
        {"offset inside the header", withByte(6 + 12, 2)},
        {"no depth anywhere", test::BuildIco({{1, 1, 0, 0, 0, test::IconBitmap(noDepth)}})},
        {"depth 7", withByte(22 + 14, 7)},
        {"PNG entry of 2^30 x 2^30", test::BuildIco({{0, 0, 0, 1, 32, hugePng}})},
        {"colour rows cut", Bytes(good.begin(), good.end() - 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = LoadIcon(c.file);
        EXPECT_TRUE(loaded->Aborted);
    }
}

TEST(IcoRead, EveryPrefixOfAnIconEndsCleanly) {
    const Bytes good = FourBitIcon();
    for (size_t length = 0; length < good.size(); ++length) {
        // Prefixes shorter than the file minus the 8 mask bytes and the 3 padding bytes of the top
        // colour row must abort. Longer prefixes keep a usable image and are not checked.
        const Bytes prefix(good.begin(), good.begin() + ptrdiff_t(length));
        auto loaded = LoadIcon(prefix);
        // A cut mask keeps the image; anything shorter fails.
        // (the last colour row needs its pixel byte, not its padding).
        if (length < good.size() - 8 - 3) {
            EXPECT_TRUE(loaded->Aborted) << length;
        }
    }
}

TEST(IcoRead, CountBeyondTheDirectoryReadsTheEntriesThere) {
    Bytes file = FourBitIcon();
    // Bytes 4 and 5 are the little-endian entry count, while the file still holds only one entry
    // and its bitmap.
    file[4] = file[5] = 0xFF;  // 65535 entries
    auto loaded = LoadIcon(file);
    // The load does not abort, and it reads the first entry's 2-pixel-wide image.
    EXPECT_FALSE(loaded->Aborted);
    EXPECT_EQ(loaded->Image().Width(), 2);
}

// The directory entry `i` of a written icon.
struct WrittenEntry {
    // Fields in directory order. HeaderBits is not part of the entry; it is read from the bitmap
    // header the entry points to.
    int Width, Height, ColorCount, Planes, BitCount;
    uint32_t Size, Offset;
    int HeaderBits;
};

WrittenEntry EntryOf(const Bytes& file, int i) {
    // Entry i starts after the 6-byte header, 16 bytes per entry. Width, height and colour count
    // are bytes 0 to 2, planes and bit count sit at 4 and 6, data size at 8 and offset at 12, all
    // little-endian.
    const uint8_t* e = file.data() + 6 + 16 * i;
    WrittenEntry w{e[0], e[1], e[2], Le16(e + 4), Le16(e + 6), Le32(e + 8), Le32(e + 12), 0};
    // The info header's bit count is 14 bytes into the bitmap data.
    w.HeaderBits = Le16(file.data() + w.Offset + 14);
    return w;
}

TEST(IcoWrite, DefaultSaveIsOne64PixelEightBitImage) {
    TImageIO io;
    // A 40 x 30 gradient saved with the default icon params of a fresh TImageIO.
    auto photo = test::MakeImage(40, 30, pf24RGB, [](int x, int y, int c) {
        return c == 0 ? x * 6 : c == 1 ? y * 8 : 200;
    });
    io.IOBitmap()->Assign(*photo);
    const Bytes file = SaveIcon(io);
    ASSERT_FALSE(io.Aborting);
    ASSERT_GE(file.size(), 22u);
    EXPECT_EQ(Le16(&file[0]), 0);  // reserved
    EXPECT_EQ(Le16(&file[2]), 1);  // icon
    EXPECT_EQ(Le16(&file[4]), 1);  // one image
    const WrittenEntry e = EntryOf(file, 0);
    EXPECT_EQ(e.Width, 64);
    EXPECT_EQ(e.Height, 64);
    EXPECT_EQ(e.ColorCount, 255);
    EXPECT_EQ(e.Planes, 0);
    EXPECT_EQ(e.BitCount, 0);
    EXPECT_EQ(e.Offset, 22u);
    // Info header, 256 palette entries, 64 rows of 64 indices, 64 mask rows of 8 bytes.
    EXPECT_EQ(e.Size, 40u + 1024 + 64 * 64 + 64 * 8);
    EXPECT_EQ(file.size(), 22u + e.Size);
    const uint8_t* info = &file[22];
    EXPECT_EQ(Le32(info + 4), 64u);
    // 128 is twice 64, counting both the colour rows and the mask rows.
    EXPECT_EQ(Le32(info + 8), 128u);
    EXPECT_EQ(e.HeaderBits, 8);
    const uint8_t* palette = info + 40;
    EXPECT_EQ(Bytes(palette, palette + 4), (Bytes{0, 0, 0, 0}));  // entry 0 black
    const uint8_t* pixels = palette + 1024;
    // No opaque pixel uses index 0; the round-trip test shows that transparent palette pixels take
    // it.
    EXPECT_EQ(std::count(pixels, pixels + 64 * 64, 0), 0) << "opaque pixels use entry 0";
    EXPECT_EQ(std::count(pixels + 64 * 64, pixels + 64 * 64 + 64 * 8, 0), 64 * 8)
        << "nothing in the mask";
}

TEST(IcoWrite, LoadedSizesAndDepthsAreWrittenAgain) {
    // An icon of 16 x 16 at 4 bits and 32 x 32 at 8 bits.
    TImageIO maker;
    maker.IOBitmap()->Assign(*test::MakeSolid(20, 20, kBlue));
    maker.Params().IcoSizes = {{{16, 16}, {32, 32}}};
    maker.Params().IcoBitCounts = {{4, 8}};
    const Bytes original = SaveIcon(maker);
    ASSERT_FALSE(maker.Aborting);

    auto loaded = LoadIcon(original);
    ASSERT_FALSE(loaded->Aborted);
    const TImageParams& params = loaded->io.Params();
    // The load records every directory entry, leaves slot 2 at 0 x 0, and reads the first entry,
    // the 16-pixel one.
    EXPECT_EQ(params.IcoSizes[0], (TIcoSize{16, 16}));
    EXPECT_EQ(params.IcoSizes[1], (TIcoSize{32, 32}));
    EXPECT_EQ(params.IcoSizes[2], (TIcoSize{0, 0}));
    EXPECT_EQ(loaded->Image().Width(), 16);

    // Nothing is set before this save, so both entries come from what the load recorded in
    // IcoSizes and IcoBitCounts.
    const Bytes again = SaveIcon(loaded->io);
    ASSERT_FALSE(loaded->io.Aborting);
    ASSERT_EQ(Le16(&again[4]), 2);
    const WrittenEntry small = EntryOf(again, 0), large = EntryOf(again, 1);
    EXPECT_EQ(small.Width, 16);
    // The written colour count is 16 for 4 bits and 255 for 8 bits.
    EXPECT_EQ(small.ColorCount, 16);
    EXPECT_EQ(small.HeaderBits, 4);
    EXPECT_EQ(large.Width, 32);
    EXPECT_EQ(large.ColorCount, 255);
    EXPECT_EQ(large.HeaderBits, 8);
    auto reread = LoadIcon(again);
    EXPECT_EQ(test::ColourAt(reread->Image(), 5, 5), kBlue);
}

TEST(IcoWrite, FirstEntryOf256PixelsLeavesNothingToSaveAndTheSaveFails) {
    test::PngSpec spec;
    spec.Width = spec.Height = 4;
    const Bytes png = test::BuildPng(spec, [](int, int, int) { return 90; });
    BmpFile bmp;
    bmp.Width = 1;
    bmp.Height = 2;
    bmp.Pixels.assign(8, 0);
    auto loaded = LoadIcon(test::BuildIco({{0, 0, 0, 1, 32, png}, {1, 1, 0, 1, 24, test::IconBitmap(bmp)}}));
    ASSERT_FALSE(loaded->Aborted);
    // The 0 x 0 entry is recorded as it stands, and the second entry, the one with a size, is the
    // image that is loaded.
    EXPECT_EQ(loaded->io.Params().IcoSizes[0], (TIcoSize{0, 0}));
    EXPECT_EQ(loaded->io.Params().IcoSizes[1], (TIcoSize{1, 1}));
    EXPECT_EQ(loaded->Image().Width(), 1) << "the entry with a size is the one read";

    test::TempDir dir;
    // A 0 x 0 first slot leaves no entry to write. The file save aborts and creates no file, while
    // the stream save still writes the 6-byte header: reserved 0, type 1, count 0.
    loaded->io.SaveIcoFile(dir / "out.ico");
    EXPECT_TRUE(loaded->io.Aborting);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.ico"));
    TMemoryStream stream;
    loaded->io.SaveIcoStream(stream);
    EXPECT_EQ(stream.Bytes(), (Bytes{0, 0, 1, 0, 0, 0})) << "the header with a count of 0";
}

// What each depth keeps of an image with every kind of pixel.
TEST(IcoWrite, EachDepthRoundTrips) {
    // The four colours repeat along diagonals by (x + y) % 4, so each palette depth holds all of
    // them exactly.
    auto image = test::MakeImage(5, 3, pf24RGB, [](int x, int y, int c) {
        static const TBGRTriple kColours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {40, 80, 120}};
        const TBGRTriple t = kColours[(x + y) % 4];
        return c == 0 ? t.rgbtBlue : c == 1 ? t.rgbtGreen : t.rgbtRed;
    });
    TImageBuffer& alpha = *image->Alpha();
    // (1, 1) is fully transparent and (2, 2) half transparent; every other pixel stays opaque.
    alpha.SetPixel8(1, 1, 0);
    alpha.SetPixel8(2, 2, 100);
    alpha.FullyOpaque = false;
    for (const int bits : {4, 8, 24, 32}) {
        SCOPED_TRACE(bits);
        TImageIO io;
        io.IOBitmap()->Assign(*image);
        // One entry at the image's own 5 x 3 size, so the pixels compare position by position.
        io.Params().IcoSizes = {{{5, 3}}};
        io.Params().IcoBitCounts = {{bits}};
        const Bytes file = SaveIcon(io);
        ASSERT_FALSE(io.Aborting);
        EXPECT_EQ(EntryOf(file, 0).HeaderBits, bits);
        auto loaded = LoadIcon(file, kWhite);
        ASSERT_FALSE(loaded->Aborted);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                const int a = alpha.GetPixel8(x, y);
                // Only 32 bits keeps alpha levels. 24 bits loads every pixel opaque, and 4 and 8
                // bits turn any alpha below 255 into a masked pixel. So (2, 2) at alpha 100 loads
                // as 100 at 32 bits and as 255 at 24 bits; at 4 and 8 bits it loads as 0, with the
                // white background.
                const bool transparent = a < 255 && bits != 24;
                const int expectedAlpha = bits == 32 ? a : transparent ? 0 : 255;
                EXPECT_EQ(loaded->AlphaAt(x, y), expectedAlpha) << x << "," << y;
                // Four colours fit every palette exactly; transparent palette pixels are
                // index 0 and load as the background.
                // A fully transparent pixel has no colour to keep at 24 and 32 bits.
                if (a == 0 && bits >= 24)
                    continue;
                const TBGRTriple expected = transparent && bits != 32
                                                ? kWhite
                                                : test::ColourAt(*image, x, y);
                EXPECT_EQ(test::ColourAt(loaded->Image(), x, y), expected) << x << "," << y;
            }
        }
    }
}

TEST(IcoWrite, OneBitImageKeepsItsBits) {
    // (x + y) % 3 == 0 sets every third pixel along a diagonal; a width of 9 makes each 1-bit row
    // two bytes, padded to four.
    auto bits = test::MakeImage(9, 2, pf1g, [](int x, int y, int) { return (x + y) % 3 == 0; });
    TImageIO io;
    io.IOBitmap()->Assign(*bits);
    io.Params().IcoSizes = {{{9, 2}}};
    io.Params().IcoBitCounts = {{0}};  // the buffer's own depth
    const Bytes file = SaveIcon(io);
    ASSERT_FALSE(io.Aborting);
    const WrittenEntry e = EntryOf(file, 0);
    // A 1-bit buffer written at its own depth gives a 1-bit header with two palette colours.
    EXPECT_EQ(e.HeaderBits, 1);
    EXPECT_EQ(e.ColorCount, 2);
    auto loaded = LoadIcon(file);
    ASSERT_EQ(loaded->Image().PixelFormat(), pf1g);
    EXPECT_EQ(test::Samples(loaded->Image()), test::Samples(*bits));
}

}  // namespace
}  // namespace morvane
