/*
 * Tests the BMP codec at four levels: the RLE row encoders and decoder, the writer's exact header
 * and pixel bytes, the reader across every depth, compression and hostile input, and the TImageIO
 * frame's load and save round trips. Read and Write wrap ReadBmpStream and WriteBmpStream around
 * an in-memory stream and a Progress record. Neither entry point is expected to throw; a failure
 * shows only as the Progress aborting flag, so every test reads that flag after the call. Most
 * tests are tables of cases whose expected bytes are traced by hand in the comments beside them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bmpfixtures.h"
#include "bytebuilder.h"
#include "codecs/bmp/bmpcodec.h"
#include "codecs/bmp/bmprle.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BmpFile;

// The initialisers list blue, green, red in that order, so kRed is {0, 0, 255}; file palettes in
// this test use the same byte order plus a fourth zero byte.
constexpr TBGRTriple kRed{0, 0, 255}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// rec.Aborting points into this object, so a Progress must stay where it was built; the atomic
// member already makes it non-copyable and non-movable. The codec sets the flag on failure, and
// tests may set it themselves to cancel.
struct Progress {
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    Progress() { rec.Aborting = &aborting; }
};

// Outputs of one Read call; mask stays null unless the reader keeps an alpha channel.
struct Decoded {
    TImageBuffer image;
    TImageParams params;
    std::unique_ptr<TPixelMask> mask;
    bool aborted = false;
};

// The defaults drop alpha, decode the pixels and convert to the reader's default format; tests
// override single fields with designated initialisers.
struct ReadOptions {
    bool noAlpha = true;
    bool paramsOnly = false;
    bool native = false;
};

// IsNativePixelFormat is set on the params before the call because the reader consults it to
// choose between keeping palette indices and converting (see NativeFormatKeepsIndicesAndPalette).
std::unique_ptr<Decoded> Read(const Bytes& file, ReadOptions options = {}) {
    auto d = std::make_unique<Decoded>();
    d->params.IsNativePixelFormat = options.native;
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    ReadBmpStream(stream, d->image, 0, options.noAlpha, d->mask, options.paramsOnly, progress.rec,
                  d->params);
    // Copied after the call, because the flag is the reader's only failure signal.
    d->aborted = progress.aborting;
    return d;
}

// Field order matters: tests write {8, 1, 1} for 8 bits, one sample, compression 1, keeping
// version 1 and no alpha.
struct WriteOptions {
    int bitsPerSample = 8;
    int samplesPerPixel = 3;
    uint8_t compression = 0;
    uint8_t version = 1;
    bool alpha = false;
};

// Expects the write to succeed; tests that expect an abort call WriteBmpStream directly. The
// params are copied back when asked, since the writer fills fields such as ColorMapCount.
Bytes Write(TImageBuffer& image, WriteOptions options, TImageParams* paramsOut = nullptr) {
    TImageParams params;
    params.BitsPerSample = options.bitsPerSample;
    params.SamplesPerPixel = options.samplesPerPixel;
    params.BmpCompression = options.compression;
    params.BmpVersion = options.version;
    Progress progress;
    TMemoryStream stream;
    WriteBmpStream(stream, image, params, options.alpha, progress.rec);
    EXPECT_FALSE(progress.aborting);
    if (paramsOut)
        *paramsOut = params;
    return stream.Bytes();
}

// Little-endian 32-bit read with no bounds check; callers assert the file holds at least the 54
// header bytes first. Offsets used here: 2 file size, 10 pixel data offset, 30 compression, 34
// image size, 38 and 42 resolution, 46 colours used, 50 important colours.
uint32_t Le32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// from must not exceed b.size(); callers pass the data offset or size - 4.
Bytes Tail(const Bytes& b, size_t from) {
    return Bytes(b.begin() + long(from), b.end());
}

// --- RLE ---

TEST(BmpRle, EncodersTurnRowsIntoRunsAndLiterals) {
    // row holds palette indices, one per pixel; encoded is the whole expected output including the
    // 00 00 end of line.
    struct Case {
        const char* name;
        bool rle4;
        Bytes row, encoded;
    };
    // longLiteral alternates 9 and 7, starting with 9, so no two neighbours are equal and the
    // encoder must use absolute mode. An absolute run holds at most 255 indices (00 FF), so the
    // 256th value, which is 7, follows as a run of one.
    Bytes longLiteral, longLiteralEncoded{0, 255};
    for (int i = 0; i < 256; ++i)
        longLiteral.push_back(uint8_t(i % 2 ? 7 : 9));
    for (int i = 0; i < 255; ++i)
        longLiteralEncoded.push_back(longLiteral[size_t(i)]);
    longLiteralEncoded.insert(longLiteralEncoded.end(), {0, 1, 7, 0, 0});  // pad, then (1, 7)
    // Run over 255: 300 = 255 + 45, so two run pairs. In the rle4 cases a pixel value is a nibble,
    // and literals pack two per byte, high nibble first.
    const Case cases[] = {
        // a run of three, then four literals in absolute mode (even: no pad)
        {"run then literals", false, {5, 5, 5, 1, 2, 3, 4}, {3, 5, 0, 4, 1, 2, 3, 4, 0, 0}},
        // two literals are two runs of one: 00 02 would be a delta escape
        {"two different", false, {7, 9}, {1, 7, 1, 9, 0, 0}},
        {"odd absolute run is padded", false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
        {"run longer than 255", false, Bytes(300, 4), {255, 4, 45, 4, 0, 0}},
        {"256 literals split at 255", false, longLiteral, longLiteralEncoded},
        // 1 2 3 packs into 12 30: two bytes, no pad
        {"rle4 odd literals", true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
        {"rle4 five literals pad", true, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
        {"rle4 run and pair", true, {6, 6, 6, 1, 2}, {3, 0x66, 2, 0x12, 0, 0}},
        {"rle4 single", true, {0xA}, {1, 0xA0, 0, 0}},
    };
    // Each row gets a fresh output vector, so every expected sequence ends with exactly one
    // end-of-line escape.
    for (const Case& c : cases) {
        Bytes out;
        if (c.rle4) {
            EncodeRle4Row(c.row, out);
        } else {
            EncodeRle8Row(c.row, out);
        }
        EXPECT_EQ(out, c.encoded) << c.name;
    }
}

// Decodes into rows of indices, stored order.
std::vector<Bytes> DecodeRows(const Bytes& data, bool rle4, int width, int rows, bool* complete) {
    // One vector per row, indexed by the row number the decoder hands over. The callback always
    // returns true, so decoding is never stopped from here. Rows the data never reaches must still
    // arrive, filled with index 0, as the cut cases below expect.
    std::vector<Bytes> out(static_cast<size_t>(rows));
    int expected = 0;
    *complete = DecodeBmpRle(data, rle4, width, rows, [&](int k, std::span<const uint8_t> row) {
        EXPECT_EQ(k, expected++);
        out[size_t(k)].assign(row.begin(), row.end());
        return true;
    });
    EXPECT_EQ(expected, rows);  // every row is handed over, once, in order
    return out;
}

// The rows in expected are in stored order, so the first vector is the file's first (bottom) row.
// complete is false only when the data runs out before an end of bitmap or the last pixel.
TEST(BmpRle, DecoderFollowsEveryEscape) {
    struct Case {
        const char* name;
        bool rle4;
        int width, rows;
        Bytes data;
        std::vector<Bytes> expected;
        bool complete;
    };
    // Overflow trace, width 2: the run of four 1s fills both columns, then the absolute 2 3 4 all
    // land on column 1, leaving 1 4. In rle4 the run 5 of 1 2 alternating gives 1 2 1 2 1, and
    // only the first three fit the width. In "cut absolute run" the 00 04 run promises four
    // indices but only two follow, so none are placed. In "delta past the last row ends", 00 02 00
    // 09 moves nine rows down past a 2-row image; the later 1 5 is never applied, yet the decode
    // still counts as complete.
    const Case cases[] = {
        {"runs and end of line",
         false,
         3,
         2,
         {2, 7, 1, 8, 0, 0, 3, 9, 0, 0},
         {{7, 7, 8}, {9, 9, 9}},
         true},
        {"absolute run with pad", false, 3, 1, {0, 3, 4, 5, 6, 0, 0, 0}, {{4, 5, 6}}, true},
        // 00 02 dx dy: right 1, down 1; skipped pixels are index 0
        {"delta", false, 3, 2, {1, 5, 0, 2, 1, 1, 1, 6, 0, 1}, {{5, 0, 0}, {0, 0, 6}}, true},
        {"end of bitmap leaves the rest",
         false,
         2,
         3,
         {2, 3, 0, 0, 0, 1},
         {{3, 3}, {0, 0}, {0, 0}},
         true},
        {"delta past the last row ends",
         false,
         2,
         2,
         {1, 4, 0, 2, 0, 9, 1, 5},
         {{4, 0}, {0, 0}},
         true},
        {"rle8 overflow piles on the last column",
         false,
         2,
         1,
         {4, 1, 0, 3, 2, 3, 4, 0},
         {{1, 4}},
         true},
        {"rle4 overflow is dropped", true, 3, 1, {5, 0x12, 0, 0}, {{1, 2, 1}}, true},
        {"rle4 absolute nibbles", true, 4, 1, {0, 3, 0x12, 0x30, 1, 0xF0}, {{1, 2, 3, 0xF}}, true},
        {"cut in the first of two rows", false, 2, 2, {2, 1}, {{1, 1}, {0, 0}}, false},
        {"cut within the last row", false, 2, 1, {1, 6}, {{6, 0}}, false},
        {"cut absolute run", false, 4, 2, {0, 4, 1, 2}, {{0, 0, 0, 0}, {0, 0, 0, 0}}, false},
        {"last row without end of line", false, 2, 1, {2, 6}, {{6, 6}}, true},
    };
    // Each case compares the rows and the completeness flag separately, so a wrong flag with right
    // pixels still fails.
    for (const Case& c : cases) {
        bool complete = false;
        EXPECT_EQ(DecodeRows(c.data, c.rle4, c.width, c.rows, &complete), c.expected) << c.name;
        EXPECT_EQ(complete, c.complete) << c.name;
    }
}

// --- writer ---

TEST(BmpWriter, TwentyFourBitFileByteForByte) {
    // Each sample's value encodes its position: 10 * x + y + 100 * channel, so any reordering of
    // rows, pixels or channels shows up in the byte compare.
    auto image =
        test::MakeImage(3, 2, pf24RGB, [](int x, int y, int c) { return 10 * x + y + 100 * c; });
    const Bytes file = Write(*image, {});
    // 16777216 is 2^24, the number of 24-bit colours; 11811 is the default resolution, which
    // appears here because the params set no dpi.
    Bytes expected = test::ByteBuilder()
                         .Text("BM")
                         .Le32(54 + 24)  // file size: headers + two 12-byte rows
                         .Le32(0)
                         .Le32(54)  // pixel data offset
                         .Le32(40)  // info header size
                         .Le32(3)
                         .Le32(2)      // positive height: bottom-up
                         .Le16(1)      // planes
                         .Le16(24)     // bits per pixel
                         .Le32(0)      // no compression
                         .Le32(24)     // image size
                         .Le32(11811)  // 300 dpi in pixels per metre, both axes
                         .Le32(11811)
                         .Le32(0)         // colours used
                         .Le32(16777216)  // important colours
                         .Bytes();
    // Bottom row first (y = 1), blue, green, red; 9 bytes padded to 12.
    for (int y : {1, 0}) {
        // Samples of each pixel in channel order 0, 1, 2, as the writer stores them.
        for (int x = 0; x < 3; ++x) {
            for (int c = 0; c < 3; ++c)
                expected.push_back(uint8_t(10 * x + y + 100 * c));
        }
        // 3 pixels of 3 bytes is 9; rows pad to a multiple of 4, so three zero bytes.
        expected.insert(expected.end(), 3, 0);
    }
    EXPECT_EQ(file, expected);
}

// Resolution is stored as pixels per metre, dpi / 0.0254 rounded: 96 gives 3779.5, so 3780; -5
// gives -196.85, so -197. Values beyond the signed 32-bit field clamp to INT32_MAX or INT32_MIN.
TEST(BmpWriter, PixelsPerMetreStayWithinTheHeaderField) {
    struct Case {
        int32_t dpi, ppm;
    };
    // 109092168 dpi is what a PNG's largest pixels per metre loads as.
    const Case cases[] = {{96, 3780}, {-5, -197}, {109092168, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    // A 1 x 1 image suffices because only the header is checked.
    auto image = test::MakeSolid(1, 1, kRed);
    for (const Case& c : cases) {
        TImageParams params;
        params.SetDpiX(c.dpi);
        params.SetDpiY(c.dpi);
        Progress progress;
        TMemoryStream stream;
        WriteBmpStream(stream, *image, params, false, progress.rec);
        const Bytes file = stream.Bytes();
        ASSERT_GE(file.size(), 54u);
        EXPECT_EQ(int32_t(Le32At(file, 38)), c.ppm) << c.dpi;
        EXPECT_EQ(int32_t(Le32At(file, 42)), c.ppm) << c.dpi;
    }
}

// rowSize is the file size minus the data offset, which holds one row at this height. For width 3:
// 9 bytes at 24 bits pads to 12, 3 bytes at 8 bits and 2 bytes at 4 bits pad to 4. The data offset
// grows by 4 bytes for each palette entry.
TEST(BmpWriter, DepthFromTheLoadedSamples) {
    auto rgb = test::MakeSolid(3, 1, kRed);
    struct Case {
        int bitsPerSample, samplesPerPixel;
        bool alpha;
        uint16_t bits;
        uint32_t rowSize, colours, important;
    };
    const Case cases[] = {
        {8, 3, false, 24, 12, 0, 16777216},
        {8, 1, false, 8, 4, 256, 256},  // a palette source stays 8-bit
        {4, 1, false, 4, 4, 16, 16},
        {1, 1, false, 1, 4, 2, 2},   // width 3 at 1 bit: one padded 4-byte row
        {8, 3, true, 32, 12, 0, 1},  // a buffer with alpha
    };
    // Each case builds a new buffer from rgb, so only the last case carries an alpha channel. That
    // case still asks for 8 bits and 3 samples with the alpha option off, yet the file must come
    // out at 32 bits.
    for (const Case& c : cases) {
        TImageBuffer image;
        image.Assign(*rgb);
        if (c.alpha)
            image.Alpha();
        const Bytes file = Write(image, {c.bitsPerSample, c.samplesPerPixel});
        ASSERT_GE(file.size(), 54u);
        EXPECT_EQ(file[28], c.bits);
        EXPECT_EQ(Le32At(file, 46), c.colours) << c.bits;
        EXPECT_EQ(Le32At(file, 50), c.important) << c.bits;
        EXPECT_EQ(file.size() - Le32At(file, 10), c.rowSize) << c.bits;
        EXPECT_EQ(Le32At(file, 10), 54 + 4 * c.colours) << c.bits;
    }
}

// With pf8p the generator's value is the stored index, whatever the channel. Palette entries
// differ only in their first component, so all 256 are distinct.
TEST(BmpWriter, RleRowsEndWithTheEndOfBitmap) {
    // A palette buffer is written with its own indices.
    const std::vector<std::vector<int>> rows{{0, 1, 2, 3, 4, 5, 6}, {5, 5, 5, 1, 2, 3, 4}};
    auto image =
        test::MakeImage(7, 2, pf8p, [&](int x, int y, int) { return rows[size_t(y)][size_t(x)]; });
    for (int i = 0; i < 256; ++i)
        image->PaletteEntry(i, {uint8_t(i), 0, 0});
    TImageParams written;
    // {8, 1, 1}: 8 bits, one sample, compression 1.
    const Bytes file = Write(*image, {8, 1, 1}, &written);
    EXPECT_EQ(written.ColorMapCount, 256);
    EXPECT_EQ(Le32At(file, 30), 1u);  // RLE8
    const Bytes data = Tail(file, Le32At(file, 10));
    // Bottom row 5 5 5 1 2 3 4 is a run of three then four literals. Top row 0..6 has no repeats:
    // seven literals plus one pad byte. Each row closes with 00 00, and the last is followed by 00
    // 01.
    const Bytes expected{3, 5, 0, 4, 1, 2, 3, 4, 0, 0,        // bottom row first
                         0, 7, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0,  // top row, odd literal run padded
                         0, 1};                               // end of bitmap
    EXPECT_EQ(data, expected);
    EXPECT_EQ(Le32At(file, 34), expected.size());  // image size includes the end marker
}

// Version 2 selects the 12-byte core header, which has 16-bit sizes and no compression field, so
// the requested compression 1 is not applied. Pixel 0 is samples 0, 10, 20; pixel 1 is 200 in
// every channel.
TEST(BmpWriter, CoreHeaderWritesUncompressedRowsAndThreeBytePalette) {
    auto image = test::MakeImage(2, 1, pf24RGB, [](int x, int, int c) { return x ? 200 : 10 * c; });
    const Bytes file = Write(*image, {8, 1, /*compression*/ 1, /*version*/ 2});
    const Bytes expected = test::ByteBuilder()
                               .Text("BM")
                               .Le32(14 + 12 + 256 * 3 + 4)
                               .Le32(0)
                               .Le32(14 + 12 + 256 * 3)
                               .Le32(12)
                               .Le16(2)  // width
                               .Le16(1)  // height
                               .Le16(1)  // planes
                               .Le16(8)  // bits
                               .Bytes();
    // Checked before slicing so that the range compares below stay inside the file: 14 + 12 header
    // bytes, 768 palette bytes, 4 pixel bytes.
    ASSERT_EQ(file.size(), expected.size() + 256 * 3 + 4);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 26), expected);
    // Palette: the two colours, blue green red, 3 bytes each.
    EXPECT_EQ(Bytes(file.begin() + 26, file.begin() + 32), (Bytes{0, 10, 20, 200, 200, 200}));
    // One uncompressed row (indices 0 1, padded), no end marker.
    EXPECT_EQ(Tail(file, file.size() - 4), (Bytes{0, 1, 0, 0}));
}

// The palette of a 1-bit file holds two entries, and the stored bits index them; entry0 must be
// the darker colour.
TEST(BmpWriter, OneBitPutsTheDarkerColourFirst) {
    struct Case {
        const char* name;
        std::unique_ptr<TImageBuffer> image;
        TBGRTriple entry0, entry1;
        Bytes row;  // the stored row
    };
    std::vector<Case> cases;
    // Red met first, blue darker (grey 20 against 53): blue becomes 0.
    cases.push_back(
        {"red and blue",
         test::MakeImage(3, 1, pf24RGB,
                         [](int x, int, int c) { return (x == 1 ? c == 0 : c == 2) ? 255 : 0; }),
         kBlue,
         kRed,
         {0xA0, 0, 0, 0}});
    // White then black: black first, so white pixels are 1.
    cases.push_back(
        {"white then black",
         test::MakeImage(3, 1, pf24RGB, [](int x, int, int) { return x == 2 ? 0 : 255; }),
         kBlack,
         kWhite,
         {0xC0, 0, 0, 0}});
    // pf1g as it is: black, white.
    cases.push_back({"pf1g",
                     test::MakeImage(9, 1, pf1g, [](int x, int, int) { return x % 2; }),
                     kBlack,
                     kWhite,
                     {0x55, 0x00, 0, 0}});
    // Three colours: the black-and-white conversion (mean grey threshold).
    cases.push_back({"three colours",
                     test::MakeImage(3, 1, pf24RGB, [](int x, int, int) { return x * 120; }),
                     kBlack,
                     kWhite,
                     {0x60, 0, 0, 0}});
    for (Case& c : cases) {
        TImageParams written;
        const Bytes file = Write(*c.image, {1, 1}, &written);
        // 62 = 54 header bytes + 2 palette entries of 4 bytes.
        ASSERT_EQ(Le32At(file, 10), 62u) << c.name;
        EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 62),
                  (Bytes{c.entry0.rgbtBlue, c.entry0.rgbtGreen, c.entry0.rgbtRed, 0,
                         c.entry1.rgbtBlue, c.entry1.rgbtGreen, c.entry1.rgbtRed, 0}))
            << c.name;
        EXPECT_EQ(Tail(file, 62), c.row) << c.name;
        // The params' colour map is in red, green, blue order, the reverse of the file's palette
        // bytes.
        ASSERT_EQ(written.ColorMapCount, 2);
        EXPECT_EQ(written.ColorMap[0],
                  (TRGB{c.entry0.rgbtRed, c.entry0.rgbtGreen, c.entry0.rgbtBlue}));
    }
}

// The alpha plane holds 77 in both runs; the file is 32-bit either way. The fourth byte is 77 only
// with the alpha option on, 255 without.
TEST(BmpWriter, ThirtyTwoBitsCarryAlphaOnlyWhenAsked) {
    auto image = test::MakeSolid(1, 1, kRed);
    image->Alpha()->SetPixel8(0, 0, 77);
    for (bool alpha : {false, true}) {
        const Bytes file = Write(*image, {8, 3, 0, 1, alpha});
        EXPECT_EQ(Tail(file, 54), (Bytes{0, 0, 255, uint8_t(alpha ? 77 : 255)}));
    }
}

// A stream that stores at most `limit` bytes.
class ShortStream : public TMemoryStream {
  public:
    // Accepts writes until limit bytes from the start, then stores only what fits and returns the
    // shorter count.
    explicit ShortStream(size_t limit) : m_limit(limit) {}
    size_t Write(const void* buffer, size_t count) override {
        // Guards the subtraction when the position already lies at or past the limit.
        const size_t room = m_limit > size_t(Position()) ? m_limit - size_t(Position()) : 0;
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

  private:
    size_t m_limit;
};

// The writer must notice a Write that returns fewer bytes than asked and raise the aborting flag.
TEST(BmpWriter, ShortWriteAbortsAndLeavesTheHeadersIncomplete) {
    auto image = test::MakeSolid(4, 4, kRed);
    TImageParams params;
    Progress progress;
    ShortStream stream(54 + 16 + 5);  // the headers, one row and a bit
    WriteBmpStream(stream, *image, params, false, progress.rec);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(Le32At(stream.Bytes(), 2), 0u);  // file size never filled in
}

// A stream whose reads and writes past `limit` bytes fail as a disk does.
class FailingStream : public TMemoryStream {
  public:
    // data preloads the stream contents so the same class can also test reads.
    explicit FailingStream(size_t limit, const std::vector<uint8_t>& data = {}) : m_limit(limit) {
        TMemoryStream::Bytes() = data;
    }
    size_t Read(void* buffer, size_t count) override {
        Check(count);
        return TMemoryStream::Read(buffer, count);
    }
    size_t Write(const void* buffer, size_t count) override {
        Check(count);
        return TMemoryStream::Write(buffer, count);
    }

  private:
    // An operation that would cross limit throws before any byte moves, so nothing is partly
    // transferred.
    void Check(size_t count) const {
        if (size_t(Position()) + count > m_limit)
            throw EStreamError("Stream read error. Input/output error");
    }
    size_t m_limit;
};

// Limit 10 fails inside the 14-byte file header, 54 + 12 + 5 inside the second pixel row. The
// writer must catch EStreamError itself and report it through the aborting flag.
TEST(BmpWriter, StreamErrorsAbortInsteadOfEscaping) {
    auto image = test::MakeSolid(4, 4, kRed);  // rows of 12 bytes
    for (size_t limit : {size_t(10), size_t(54 + 12 + 5)}) {
        TImageParams params;
        Progress progress;
        FailingStream stream(limit);
        EXPECT_NO_THROW(WriteBmpStream(stream, *image, params, false, progress.rec)) << limit;
        EXPECT_TRUE(progress.aborting) << limit;
    }
}

// --- reader ---

TEST(BmpReader, OneBitPaletteWhiteThenBlackReadsInverted) {
    // 1 0 1 in the high three bits; the rest of the 4-byte row is padding.
    BmpFile f;
    f.Width = 3;
    f.Bits = 1;
    f.Pixels = {0xA0, 0, 0, 0};  // 1 0 1
    for (bool whiteFirst : {false, true}) {
        f.Palette = whiteFirst ? std::vector<Bytes>{{255, 255, 255, 0}, {0, 0, 0, 0}}
                               : std::vector<Bytes>{{0, 0, 0, 0}, {255, 255, 255, 0}};
        auto d = Read(f.Build());
        ASSERT_FALSE(d->aborted);
        // Whichever palette order, a black-and-white file loads as pf1g, where 1 means white
        // (sample 255).
        ASSERT_EQ(d->image.PixelFormat(), pf1g);
        // The buffer's 1 is white: with white at index 0, the file's 0 bits are white.
        EXPECT_EQ(test::Samples(d->image),
                  (std::vector<std::vector<int>>{whiteFirst ? std::vector<int>{0, 255, 0}
                                                            : std::vector<int>{255, 0, 255}}));
        EXPECT_EQ(d->params.BitsPerSample, 1);
        EXPECT_EQ(d->params.ColorMapCount, 2);
    }
}

// The stored rows of a 3 x 2 image at `bits` (bottom row first), and the colours they
// stand for (top row first).
struct DepthCase {
    // masks are the bitfield masks for compression 3, red first; palette entries are blue, green,
    // red, 0.
    const char* name;
    uint16_t bits;
    uint32_t compression;
    std::vector<uint32_t> masks;
    std::vector<Bytes> palette;
    Bytes pixels;
    std::vector<TBGRTriple> top, bottom;
};

// Index 1 of palette is {255, 0, 0} in blue-green-red order, so blue, and index 3 is red.
std::vector<DepthCase> DepthCases() {
    const std::vector<Bytes> palette{{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}};
    const TBGRTriple g{0, 255, 0};
    // 5- and 6-bit channels widen by a shift: 31 gives 248, 63 gives 252.
    const TBGRTriple r5{0, 0, 248}, g5{0, 248, 0}, b5{248, 0, 0}, g6{0, 252, 0};
    // A two-colour palette other than black and white: the colours are the image's.
    const std::vector<Bytes> greenOrange{{0, 255, 0, 0}, {0, 128, 255, 0}};
    const TBGRTriple orange{0, 128, 255};
    // RLE traces. rle8: 00 03 1 2 3 plus a pad, 00 00, then runs of one for 3, 2 and 1, 00 00, 00
    // 01. rle4: a run of three alternating 1 2 gives 1 2 1, the bottom row blue green blue; then 1
    // of 3 and 2 of 2 1 give the top row 3 2 1. 16-bit rows hold 6 bytes padded to 8; 24-bit rows
    // 9 padded to 12; 32-bit rows need no padding.
    return {
        {"1-bit green and orange",
         1,
         0,
         {},
         greenOrange,
         {0x40, 0, 0, 0, /*top*/ 0xA0, 0, 0, 0},
         {orange, g, orange},
         {g, orange, g}},
        {"4-bit",
         4,
         0,
         {},
         palette,
         {0x12, 0x30, 0, 0, /*top*/ 0x32, 0x10, 0, 0},
         {kRed, g, kBlue},
         {kBlue, g, kRed}},
        {"8-bit", 8, 0, {}, palette, {1, 2, 3, 0, 3, 2, 1, 0}, {kRed, g, kBlue}, {kBlue, g, kRed}},
        {"rle8",
         8,
         1,
         {},
         palette,
         {0, 3, 1, 2, 3, 0, 0, 0, 1, 3, 1, 2, 1, 1, 0, 0, 0, 1},
         {kRed, g, kBlue},
         {kBlue, g, kRed}},
        {"rle4",
         4,
         2,
         {},
         palette,
         {3, 0x12, 0, 0, 1, 0x30, 2, 0x21, 0, 1},
         {kRed, g, kBlue},
         {kBlue, g, kBlue}},
        // 0 rrrrr ggggg bbbbb: 0x7C00 red, 0x03E0 green, 0x001F blue
        {"16-bit 555",
         16,
         0,
         {},
         {},
         {0x1F, 0, 0xE0, 0x03, 0, 0x7C, 0, 0, 0, 0x7C, 0xE0, 0x03, 0x1F, 0, 0, 0},
         {r5, g5, b5},
         {b5, g5, r5}},
        {"24-bit",
         24,
         0,
         {},
         {},
         {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0},
         {kRed, g, kBlue},
         {kBlue, g, kRed}},
        {"32-bit",
         32,
         0,
         {},
         {},
         {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0},
         {kRed, g, kBlue},
         {kBlue, g, kRed}},
        // 565 masks; 0xF800 red 5 bits, 0x07E0 green 6 bits, 0x001F blue
        {"16-bit 565 fields",
         16,
         3,
         {0xF800, 0x07E0, 0x001F},
         {},
         {0x1F, 0, 0xE0, 0x07, 0, 0xF8, 0, 0, 0, 0xF8, 0xE0, 0x07, 0x1F, 0, 0, 0},
         {r5, g6, b5},
         {b5, g6, r5}},
        // alpha in the low byte, red in the high byte
        {"32-bit fields",
         32,
         3,
         {0xFF000000, 0x00FF0000, 0x0000FF00},
         {},
         {0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0},
         {kRed, g, kBlue},
         {kBlue, g, kRed}},
    };
}

// Row 0 of the buffer is the top, the file's last stored row when the height is positive.
TEST(BmpReader, EveryDepthBottomUpAndTopDownGiveTheSameImage) {
    for (const DepthCase& c : DepthCases()) {
        BmpFile f;
        f.Width = 3;
        f.Height = 2;
        f.Bits = c.bits;
        f.Compression = c.compression;
        f.Masks = c.masks;
        f.Palette = c.palette;
        f.Pixels = c.pixels;
        auto bottomUp = Read(f.Build());
        ASSERT_FALSE(bottomUp->aborted) << c.name;
        ASSERT_EQ(bottomUp->image.PixelFormat(), pf24RGB) << c.name;
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(test::ColourAt(bottomUp->image, x, 0), c.top[size_t(x)])
                << c.name << " top " << x;
            EXPECT_EQ(test::ColourAt(bottomUp->image, x, 1), c.bottom[size_t(x)])
                << c.name << " bottom " << x;
        }
        // The twin swaps two fixed-size halves, which only works for uncompressed rows.
        if (c.compression == 1 || c.compression == 2)
            continue;
        // The twin: rows in the other order, negative height.
        const size_t rowSize = c.pixels.size() / 2;
        f.Height = -2;
        f.Pixels = Bytes(c.pixels.begin() + long(rowSize), c.pixels.end());
        f.Pixels.insert(f.Pixels.end(), c.pixels.begin(), c.pixels.begin() + long(rowSize));
        auto topDown = Read(f.Build());
        ASSERT_FALSE(topDown->aborted) << c.name;
        EXPECT_EQ(test::Samples(topDown->image, 0), test::Samples(bottomUp->image, 0)) << c.name;
        EXPECT_EQ(test::Samples(topDown->image, 2), test::Samples(bottomUp->image, 2)) << c.name;
    }
}

// A 64-byte header reads as BmpVersion 3. Pixels 02 01 00 01 are a run of two index-1 pixels then
// end of bitmap. With ColorsUsed 2 only two palette entries are read.
TEST(BmpReader, HeaderFieldsReachTheParameters) {
    BmpFile f;
    f.Width = 2;
    f.Height = 1;
    f.Bits = 8;
    f.Compression = 1;
    f.PpmX = 3780;  // 96 dpi
    f.PpmY = 0;     // none: the default 300
    f.ColorsUsed = 2;
    f.HeaderSize = 64;
    f.Palette = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    f.Pixels = {2, 1, 0, 1};
    auto d = Read(f.Build());
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->params.BmpVersion, 3);
    EXPECT_EQ(d->params.BmpCompression, 1);
    EXPECT_EQ(d->params.DpiX, 96);
    EXPECT_EQ(d->params.DpiY, 300);
    EXPECT_EQ(d->params.BitsPerSample, 8);
    EXPECT_EQ(d->params.SamplesPerPixel, 1);
    EXPECT_EQ(d->params.Width, 2);
    EXPECT_EQ(d->params.OriginalHeight, 1);
    ASSERT_EQ(d->params.ColorMapCount, 2);
    // File bytes 4 5 6 are blue, green, red, so the colour map holds red 6, green 5, blue 4.
    EXPECT_EQ(d->params.ColorMap[1], (TRGB{6, 5, 4}));
    EXPECT_EQ(test::ColourAt(d->image, 1, 0), (TBGRTriple{4, 5, 6}));

    // The core header: 16-bit sizes, 3-byte palette of 2^bits entries, default resolution.
    BmpFile core;
    // The core header carries no colour count, so the palette holds 2^1 = 2 entries of 3 bytes.
    core.HeaderSize = 12;
    core.Width = 2;
    core.Bits = 1;
    core.Palette = {{0, 0, 0}, {9, 9, 9}};
    // Bits 0 1: black, then palette entry 1.
    core.Pixels = {0x40, 0, 0, 0};
    auto c = Read(core.Build());
    ASSERT_FALSE(c->aborted);
    EXPECT_EQ(c->params.BmpVersion, 2);
    EXPECT_EQ(c->params.ColorMapCount, 2);
    EXPECT_EQ(test::ColourAt(c->image, 0, 0), kBlack);
    EXPECT_EQ(test::ColourAt(c->image, 1, 0), (TBGRTriple{9, 9, 9}));
}

// DepthCases()[2] is the 8-bit case.
TEST(BmpReader, NativeFormatKeepsIndicesAndPalette) {
    const DepthCase c = DepthCases()[2];  // 8-bit
    BmpFile f;
    f.Width = 3;
    f.Height = 2;
    f.Bits = 8;
    f.Palette = c.palette;
    f.Pixels = c.pixels;
    auto d = Read(f.Build(), {.native = true});
    ASSERT_EQ(d->image.PixelFormat(), pf8p);
    // Samples list the top row first, so the file's second stored row 3 2 1 comes first.
    EXPECT_EQ(test::Samples(d->image), (std::vector<std::vector<int>>{{3, 2, 1}, {1, 2, 3}}));
    EXPECT_EQ(d->image.PaletteEntry(3), kRed);

    // A 1-bit file of two colours keeps its indices too; black and white stays pf1g.
    const DepthCase one = DepthCases()[0];
    // f keeps the 3 x 2 size set above.
    f.Bits = 1;
    f.Palette = one.palette;
    f.Pixels = one.pixels;
    auto colours = Read(f.Build(), {.native = true});
    ASSERT_EQ(colours->image.PixelFormat(), pf8p);
    EXPECT_EQ(test::Samples(colours->image), (std::vector<std::vector<int>>{{1, 0, 1}, {0, 1, 0}}));
    EXPECT_EQ(colours->image.PaletteEntry(1), (TBGRTriple{0, 128, 255}));
    f.Palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // A black-then-white palette gives pf1g even in native mode.
    EXPECT_EQ(Read(f.Build(), {.native = true})->image.PixelFormat(), pf1g);
}

// Only the fourth byte of each 32-bit pixel varies. With noAlpha false a mask is kept only when
// those bytes differ; all 0 or all 255 yield none.
TEST(BmpReader, ThirtyTwoBitAlphaIsKeptOnlyWhenItSaysSomething) {
    struct Case {
        const char* name;
        Bytes fourth;
        bool noAlpha;
        bool mask;
    };
    const Case cases[] = {
        {"all zero: a reserved byte", {0, 0}, false, false},
        {"all opaque", {255, 255}, false, false},
        {"mixed", {0, 128}, false, true},
        {"not asked", {0, 128}, true, false},
    };
    for (const Case& c : cases) {
        BmpFile f;
        f.Width = 2;
        f.Bits = 32;
        f.Pixels = {1, 2, 3, c.fourth[0], 4, 5, 6, c.fourth[1]};
        auto d = Read(f.Build(), {.noAlpha = c.noAlpha});
        ASSERT_FALSE(d->aborted) << c.name;
        ASSERT_EQ(d->mask != nullptr, c.mask) << c.name;
        if (c.mask) {
            EXPECT_EQ(d->mask->GetPixel(0, 0), 0);
            EXPECT_EQ(d->mask->GetPixel(1, 0), 128);
            EXPECT_FALSE(d->mask->FullyOpaque);
        }
    }
}

// Alpha read through a narrow mask spans 0..255; the colours keep their plain shift.
TEST(BmpReader, SixteenBitAlphaFieldSpansTheFullRange) {
    struct Case {
        const char* name;
        std::vector<uint32_t> masks;  // red, green, blue, alpha
        uint16_t first, second;       // the two pixels
        std::vector<int> alpha;       // expected mask, empty: no mask
        int firstRed;
    };
    // Alpha widens to the full range: 4-bit 7 becomes 7 * 17 = 119 and 15 becomes 255, and a 1-bit
    // 1 becomes 255. Red uses a plain shift: 5-bit 31 gives 248, 4-bit 15 gives 240. When every
    // pixel's alpha bit is set the image is opaque and no mask is kept.
    const Case cases[] = {
        {"1-bit alpha", {0x7C00, 0x03E0, 0x001F, 0x8000}, 0xFC00, 0x001F, {255, 0}, 248},
        {"1-bit alpha all set: opaque, no mask",
         {0x7C00, 0x03E0, 0x001F, 0x8000},
         0xFC00,
         0x801F,
         {},
         248},
        {"4-bit alpha", {0x0F00, 0x00F0, 0x000F, 0xF000}, 0xFF00, 0x700F, {255, 119}, 240},
    };
    for (const Case& c : cases) {
        BmpFile f;
        f.HeaderSize = 56;
        f.Width = 2;
        f.Bits = 16;
        f.Compression = 3;
        f.Masks = c.masks;
        // Each 16-bit pixel is stored low byte first.
        f.Pixels = {uint8_t(c.first), uint8_t(c.first >> 8), uint8_t(c.second),
                    uint8_t(c.second >> 8)};
        auto d = Read(f.Build(), {.noAlpha = false});
        ASSERT_FALSE(d->aborted) << c.name;
        EXPECT_EQ(test::ColourAt(d->image, 0, 0).rgbtRed, c.firstRed) << c.name;
        ASSERT_EQ(d->mask != nullptr, !c.alpha.empty()) << c.name;
        if (d->mask) {
            EXPECT_EQ(d->mask->GetPixel(0, 0), c.alpha[0]) << c.name;
            EXPECT_EQ(d->mask->GetPixel(1, 0), c.alpha[1]) << c.name;
        }
    }
}

// An earlier image read into the same buffer, or a mask handed in, leaves no alpha
// behind for an image that has none.
TEST(BmpReader, AnEarlierImagesAlphaDoesNotSurviveTheRead) {
    // Two pixels of 3 bytes plus 2 pad bytes: a 24-bit file with no alpha at all.
    BmpFile f;
    f.Width = 2;
    f.Pixels = {1, 2, 3, 4, 5, 6, 0, 0};
    TImageBuffer image;
    ASSERT_TRUE(image.Allocate(2, 1, pf24RGB));
    image.Alpha()->SetPixel8(0, 0, 0);
    image.Alpha()->FullyOpaque = false;
    // A non-null mask goes in; the reader must reset it to null, as checked below.
    auto mask = std::make_unique<TPixelMask>(2, 1, 8);
    TImageParams params;
    Progress progress;
    const Bytes file = f.Build();
    TMemoryStream stream(file.data(), file.size());
    // noAlpha false, so only the file's own content decides that no alpha survives.
    ReadBmpStream(stream, image, 0, false, mask, false, progress.rec, params);
    ASSERT_FALSE(progress.aborting);
    EXPECT_FALSE(image.HasAlpha());
    EXPECT_EQ(mask, nullptr);
}

TEST(BmpReader, ParamsOnlyAllocatesNothing) {
    BmpFile f;
    f.Width = 3;
    f.Height = 2;
    // Two rows of 12 bytes (9 pixel bytes padded) for a 3 x 2 24-bit file.
    f.Pixels = Bytes(24, 7);
    auto d = Read(f.Build(), {.paramsOnly = true});
    EXPECT_FALSE(d->aborted);
    // Only the header is read, so the width and height reach the params while the buffer stays
    // empty.
    EXPECT_TRUE(d->image.IsEmpty());
    EXPECT_EQ(d->params.Width, 3);
    EXPECT_EQ(d->params.Height, 2);
}

// --- hostile input ---

std::vector<std::pair<const char*, Bytes>> SmallValidFiles() {
    // One file for each depth case, plus a 4-bit core-header file with 16 three-byte palette
    // entries, so both header sizes are cut.
    std::vector<std::pair<const char*, Bytes>> files;
    for (const DepthCase& c : DepthCases()) {
        BmpFile f;
        f.Width = 3;
        f.Height = 2;
        f.Bits = c.bits;
        f.Compression = c.compression;
        f.Masks = c.masks;
        f.Palette = c.palette;
        f.Pixels = c.pixels;
        files.emplace_back(c.name, f.Build());
    }
    BmpFile core;
    core.HeaderSize = 12;
    core.Bits = 4;
    core.Palette = std::vector<Bytes>(16, Bytes{1, 2, 3});
    core.Pixels = {0x50, 0, 0, 0};
    files.emplace_back("core", core.Build());
    return files;
}

// A cut file either aborts or lacks only what carries no pixels (the last row's padding,
// the end-of-bitmap escape) and then reads to the whole image.
TEST(BmpReader, EveryPrefixOfAValidFileFailsCleanly) {
    // Prefixes run from empty to one byte short of the whole file.
    for (const auto& [name, file] : SmallValidFiles()) {
        auto whole = Read(file);
        ASSERT_FALSE(whole->aborted) << name;
        for (size_t n = 0; n < file.size(); ++n) {
            const Bytes prefix(file.begin(), file.begin() + long(n));
            auto cut = Read(prefix);
            if (cut->aborted)
                continue;
            // The last 4 bytes are at most padding or the two-byte end-of-bitmap escape; any
            // longer cut must abort.
            EXPECT_GE(n, file.size() - 4) << name << " cut at " << n;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(test::Samples(cut->image, ch), test::Samples(whole->image, ch))
                    << name << " cut at " << n;
        }
    }
}

// Each case starts from a valid 3 x 2 24-bit file and changes one thing. The reader must abort and
// leave the buffer empty, so nothing is allocated for headers it rejects. The accepted header
// sizes seen in these tests are 12, 40, 56 and 64; 11 and 13 sit on either side of 12.
TEST(BmpReader, MalformedHeadersAbortWithoutAnImage) {
    struct Case {
        const char* name;
        std::function<void(BmpFile&)> change;
    };
    const Case cases[] = {
        {"header size 0", [](BmpFile& f) { f.HeaderSize = 0; }},
        {"header size 4", [](BmpFile& f) { f.HeaderSize = 4; }},
        {"header size 11", [](BmpFile& f) { f.HeaderSize = 11; }},
        {"header size 13", [](BmpFile& f) { f.HeaderSize = 13; }},
        {"header larger than the file", [](BmpFile& f) { f.HeaderSize = 0x7FFFFFFF; }},
        {"zero width", [](BmpFile& f) { f.Width = 0; }},
        {"zero height", [](BmpFile& f) { f.Height = 0; }},
        {"negative width", [](BmpFile& f) { f.Width = -3; }},
        {"lowest height", [](BmpFile& f) { f.Height = INT32_MIN; }},
        {"huge", [](BmpFile& f) { f.Width = f.Height = 0x7FFFFFFF; }},
        {"tall for its data", [](BmpFile& f) { f.Height = 100000000; }},
        {"2 bits", [](BmpFile& f) { f.Bits = 2; }},
        {"64 bits", [](BmpFile& f) { f.Bits = 64; }},
        {"RLE8 at 24 bits", [](BmpFile& f) { f.Compression = 1; }},
        {"compression 4", [](BmpFile& f) { f.Compression = 4; }},
        {"palette longer than the file",
         [](BmpFile& f) {
             // 200 four-byte palette entries reach far past the 24 pixel bytes.
             f.Bits = 8;
             f.ColorsUsed = 200;
         }},
        {"data offset past the end", [](BmpFile& f) { f.DataOffset = 0xFFFFFFF0; }},
        {"not BM", [](BmpFile&) {}},
    };
    for (const Case& c : cases) {
        BmpFile f;
        f.Width = 3;
        f.Height = 2;
        f.Pixels = Bytes(24, 0x55);
        c.change(f);
        Bytes file = f.Build();
        // Build always writes BM, so this case corrupts the signature afterwards.
        if (std::string(c.name) == "not BM")
            file[1] = 'A';
        auto d = Read(file);
        EXPECT_TRUE(d->aborted) << c.name;
        EXPECT_TRUE(d->image.IsEmpty()) << c.name;
    }
}

// Unlike header faults, these inputs still produce an image; only a decode that runs out of data
// aborts, and it keeps the buffer.
TEST(BmpReader, HostileMasksAndRleStayInBounds) {
    struct Case {
        const char* name;
        BmpFile file;
        bool aborted;
    };
    // Two 32-bit pixels: all ones, then bytes 1 2 3 4.
    auto fields = [](std::vector<uint32_t> masks) {
        BmpFile f;
        f.Width = 2;
        f.Bits = 32;
        f.Compression = 3;
        f.Masks = std::move(masks);
        f.Pixels = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
        return f;
    };
    // 2 x 2 image with a two-entry palette; compression 1 for 8 bits and 2 for 4 bits.
    auto rle = [](Bytes data, uint16_t bits) {
        BmpFile f;
        f.Width = 2;
        f.Height = 2;
        f.Bits = bits;
        f.Compression = bits == 8 ? 1 : 2;
        f.Palette = std::vector<Bytes>(2, Bytes{9, 9, 9, 0});
        f.ColorsUsed = 2;
        f.Pixels = std::move(data);
        return f;
    };
    // An index past the palette and moves past the image are tolerated. An escape or absolute run
    // with too few bytes left aborts.
    const Case cases[] = {
        {"masks of 0", fields({0, 0, 0}), false},
        {"masks of 32 bits", fields({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), false},
        {"mask with gaps", fields({0x80000001, 0x0F0, 0x0F00}), false},
        // delta far to the right and down: past the image, decoding ends
        {"rle8 delta past the image", rle({0, 2, 255, 255, 5, 1, 0, 1}, 8), false},
        {"rle4 long run past the row", rle({255, 0x11, 255, 0x11, 0, 0, 0, 1}, 4), false},
        {"rle8 index past the palette", rle({2, 200, 0, 0, 0, 1}, 8), false},
        {"rle8 escape cut off", rle({0, 2, 1}, 8), true},
        {"rle8 absolute run past the data", rle({0, 200, 1, 1}, 8), true},
    };
    for (const Case& c : cases) {
        auto d = Read(c.file.Build());
        EXPECT_EQ(d->aborted, c.aborted) << c.name;
        EXPECT_FALSE(d->image.IsEmpty()) << c.name;
    }
    // Masks of 32 set bits take the top 8 bits of the pixel in every channel.
    auto d = Read(fields({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}).Build());
    // The second pixel is 0x04030201; its top 8 bits are 4 in each channel.
    EXPECT_EQ(test::ColourAt(d->image, 1, 0), (TBGRTriple{4, 4, 4}));
}

// Three 24-bit rows of one pixel, 3 bytes padded to 4. Progress is reported before each row, so
// aborting in the first report must stop the read before any pixel byte.
TEST(BmpReader, AbortingStopsAtTheNextRow) {
    BmpFile f;
    f.Width = 1;
    f.Height = 3;
    f.Pixels = Bytes(12, 0x11);
    const Bytes file = f.Build();
    TImageBuffer image;
    TImageParams params;
    std::unique_ptr<TPixelMask> mask;
    Progress progress;
    int rowsReported = 0;
    progress.rec.fOnProgress = [&](void*, int) {
        if (++rowsReported == 1)
            progress.aborting = true;
    };
    TMemoryStream stream(file.data(), file.size());
    ReadBmpStream(stream, image, 0, true, mask, false, progress.rec, params);
    EXPECT_TRUE(progress.aborting);
    EXPECT_EQ(rowsReported, 1);
    // 54 is the end of the file and info headers.
    EXPECT_EQ(stream.Position(), 54);  // no row read after the cancel
}

// A read error ends the read like a cut file, through either entry point; the rows
// before it stay.
TEST(BmpReader, StreamErrorsAbortAndKeepTheRowsRead) {
    // The rows are 3 pixel bytes plus one pad byte each.
    BmpFile f;
    f.Width = 1;
    f.Height = 3;
    f.Pixels = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};  // bottom row first
    const Bytes file = f.Build();
    for (bool dibAlone : {false, true}) {
        // Limit 20 fails inside the info header; 58 lets exactly the first stored row through.
        for (size_t limit : {size_t(20), size_t(54 + 4)}) {  // in the header, after one row
            TImageBuffer image;
            TImageParams params;
            std::unique_ptr<TPixelMask> mask;
            Progress progress;
            FailingStream stream(limit, file);
            if (dibAlone) {
                // Skips the 14-byte file header, as a DIB with no file header would begin. The
                // pixel offset, 54, is supplied through the source instead.
                stream.Seek(14);
                BmpDibSource source;
                source.DataOffset = 54;
                EXPECT_NO_THROW(
                    ReadBmpDib(stream, source, image, true, mask, false, progress.rec, params));
            } else {
                EXPECT_NO_THROW(
                    ReadBmpStream(stream, image, 0, true, mask, false, progress.rec, params));
            }
            EXPECT_TRUE(progress.aborting) << dibAlone << " " << limit;
            // After one row the buffer has its full height, and the bottom row (y = 2) holds the
            // first stored pixel.
            if (limit > 54) {
                ASSERT_EQ(image.Height(), 3);
                EXPECT_EQ(test::ColourAt(image, 0, 2), (TBGRTriple{1, 2, 3})) << dibAlone;
            }
        }
    }
}

// Three rows: the writer reports after each row, 1/3, 2/3 and 3/3 rounded to 33, 67 and 100. The
// reader reports before each row, starting at 0, and never reports 100. The same params object
// serves both calls.
TEST(BmpCodec, ProgressCountsRowsDone) {
    auto image = test::MakeSolid(2, 3, kRed);
    std::vector<int> written, read;
    Progress out;
    out.rec.fOnProgress = [&](void*, int percent) { written.push_back(percent); };
    TImageParams params;
    TMemoryStream stream;
    WriteBmpStream(stream, *image, params, false, out.rec);
    EXPECT_EQ(written, (std::vector<int>{33, 67, 100}));  // after every row

    Progress in;
    in.rec.fOnProgress = [&](void*, int percent) { read.push_back(percent); };
    TImageBuffer loaded;
    std::unique_ptr<TPixelMask> mask;
    stream.Seek(0);
    ReadBmpStream(stream, loaded, 0, true, mask, false, in.rec, params);
    EXPECT_EQ(read, (std::vector<int>{0, 33, 67}));  // before every row
}

// An icon's bitmap: the info header on, its height counting the AND mask that follows.
TEST(BmpCodec, DibAloneWithTheIconHeight) {
    // Height 4 counts two image rows and two AND-mask rows; HalveHeight reads only the first two.
    BmpFile f;
    f.Width = 2;
    f.Height = 4;  // two rows of image, two of mask
    f.Bits = 8;
    f.Palette = {{1, 1, 1, 0}, {2, 2, 2, 0}};
    // The image rows are 1 0 and 0 1, each padded to 4 bytes; the mask rows are one bit per pixel
    // padded to 4.
    f.Pixels = {1, 0, 0, 0, 0, 1, 0, 0, /* AND mask */ 0x40, 0, 0, 0, 0x80, 0, 0, 0};
    const Bytes file = f.Build();
    const Bytes dib(file.begin() + 14, file.end());
    TMemoryStream stream(dib.data(), dib.size());
    TImageBuffer image;
    TImageParams params;
    std::unique_ptr<TPixelMask> mask;
    Progress progress;
    BmpDibSource source;
    source.SizeHint = int64_t(dib.size());
    source.HalveHeight = true;
    const BmpDibLayout layout =
        ReadBmpDib(stream, source, image, true, mask, false, progress.rec, params);
    ASSERT_FALSE(progress.aborting);
    EXPECT_EQ(layout.Height, 2);
    EXPECT_EQ(image.Height(), 2);
    EXPECT_EQ(params.Height, 2);
    // The pixel data ends before the two 4-byte mask rows, 8 bytes short of the DIB's end.
    EXPECT_EQ(layout.PixelsEnd, int64_t(dib.size()) - 8);  // the AND mask starts here
    // y = 1 is the bottom row, stored first: index 1, then index 0.
    EXPECT_EQ(test::ColourAt(image, 0, 1), (TBGRTriple{2, 2, 2}));
    EXPECT_EQ(test::ColourAt(image, 1, 1), (TBGRTriple{1, 1, 1}));
}

// --- through the frame ---

TEST(BmpFrame, RoundTripsEveryDepthAndCompression) {
    // Cases mix depth, samples, compression 0 or 1, and header version 1, 2 or 3.
    struct Case {
        int bitsPerSample, samplesPerPixel;
        uint8_t compression, version;
    };
    const Case cases[] = {
        {8, 3, 0, 1}, {8, 3, 0, 2}, {8, 3, 0, 3}, {8, 1, 0, 1}, {8, 1, 1, 1}, {8, 1, 1, 3},
        {8, 1, 0, 2}, {4, 1, 0, 1}, {4, 1, 1, 1}, {4, 1, 1, 2}, {1, 1, 0, 1}, {1, 1, 0, 2},
    };
    // Width 13 leaves odd tails in every packing; twelve colours fit a 4-bit palette and two
    // of them alone fit one bit (its palette holds them).
    for (const Case& c : cases) {
        // k takes a new value every 3 pixels and shifts by 2 per row, so neighbouring pixels and
        // rows differ. The three channels map k to distinct colours, and the loaded samples must
        // match exactly, so no palette mapping may be lossy.
        const int colours = c.bitsPerSample == 1 ? 2 : 12;
        auto image = test::MakeImage(13, 5, pf24RGB, [&](int x, int y, int ch) {
            const int k = (x / 3 + y * 2) % colours;
            return ch == 0 ? 20 * k : ch == 1 ? 255 - 20 * k : (k % 2) * 200;
        });
        TImageIO io;
        io.SetIOBitmap(image.get());
        io.Params().BitsPerSample = c.bitsPerSample;
        io.Params().SamplesPerPixel = c.samplesPerPixel;
        io.Params().BmpCompression = c.compression;
        io.Params().BmpVersion = c.version;
        io.Params().SetDpiX(150);
        io.Params().SetDpiY(72);
        TMemoryStream stream;
        io.SaveBmpStream(stream);
        ASSERT_FALSE(io.Aborting);
        const std::string label = std::to_string(c.bitsPerSample) + "/" +
                                  std::to_string(c.samplesPerPixel) + " rle " +
                                  std::to_string(c.compression) + " v" + std::to_string(c.version);

        TImageIO in;
        TImageBuffer loaded;
        in.SetIOBitmap(&loaded);
        stream.Seek(0);
        in.LoadBmpStream(stream);
        ASSERT_FALSE(in.Aborting) << label;
        ASSERT_EQ(loaded.Width(), 13);
        ASSERT_EQ(loaded.Height(), 5);
        TImageBuffer expected;
        expected.Assign(*image);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(test::Samples(loaded, ch), test::Samples(expected, ch))
                << label << " channel " << ch;
        // Version 2 reads back as 2, 3 as 3, and 1 as 1.
        EXPECT_EQ(in.Params().BmpVersion, c.version == 2 ? 2 : c.version == 3 ? 3 : 1) << label;
        EXPECT_EQ(in.Params().BitsPerSample, c.bitsPerSample) << label;
        // The core header stores uncompressed rows (see the core-header writer test), so
        // compression reads back as 0. It carries no resolution, so dpi is only checked for the
        // other versions.
        EXPECT_EQ(in.Params().BmpCompression, c.version == 2 ? 0 : c.compression) << label;
        if (c.version != 2) {
            EXPECT_EQ(in.Params().DpiX, 150) << label;
            EXPECT_EQ(in.Params().DpiY, 72) << label;
        }
    }
}

// Saved with BmpAlphaChannel on, so one pixel's alpha of 40 reaches the file. Each load then asks
// for alpha or not.
TEST(BmpFrame, AlphaRoundTripWithTheAlphaOption) {
    auto image = test::MakeSolid(2, 2, kRed);
    image->Alpha()->SetPixel8(1, 1, 40);
    image->Alpha()->FullyOpaque = false;
    TImageIO io;
    io.SetIOBitmap(image.get());
    io.Params().BmpAlphaChannel = true;
    TMemoryStream stream;
    io.SaveBmpStream(stream);
    ASSERT_FALSE(io.Aborting);
    for (bool alpha : {false, true}) {
        TImageIO in;
        TImageBuffer loaded;
        in.SetIOBitmap(&loaded);
        in.Params().BmpAlphaChannel = alpha;
        stream.Seek(0);
        in.LoadBmpStream(stream);
        ASSERT_FALSE(in.Aborting);
        ASSERT_EQ(loaded.HasAlpha(), alpha);
        if (alpha) {
            // Pixels left at the plane's default read back fully opaque.
            EXPECT_EQ(loaded.AlphaIfAny()->GetPixel8(1, 1), 40);
            EXPECT_EQ(loaded.AlphaIfAny()->GetPixel8(0, 0), 255);
        }
    }
}

TEST(BmpFrame, LoadFileAndReadFileParams) {
    test::TempDir dir;
    auto image = test::MakeSolid(7, 3, kBlue);
    TImageIO io;
    io.SetIOBitmap(image.get());
    io.SaveBmpFile(dir / "x.dib");
    ASSERT_FALSE(io.Aborting);

    TImageIO in;
    // Reads only the header: the type and size arrive while the frame's buffer stays empty.
    in.ReadFileParams(dir / "x.dib");
    EXPECT_EQ(in.Params().FileType, ftBMP);
    EXPECT_EQ(in.Params().Width, 7);
    EXPECT_EQ(in.Params().Height, 3);
    EXPECT_TRUE(in.IOBitmap()->IsEmpty());

    in.LoadFile(dir / "x.dib");
    ASSERT_FALSE(in.Aborting);
    EXPECT_EQ(in.Params().FileType, ftBMP);
    // (6, 2) is the last pixel of the 7 x 3 image.
    EXPECT_EQ(in.IOBitmap()->GetPixel24(6, 2), kBlue);
}

}  // namespace
}  // namespace morvane
