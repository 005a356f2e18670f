/*
 * Tests WriteGifStream byte by byte and by reading its output back. Image builds a test bitmap,
 * and Write runs the writer with optional parameter setup and collects the bytes and the abort
 * flag. DataStart, Codes and Decode then locate, unpack and LZW-decode the image data. Those
 * helpers assume the layout the writer produces: one global table, one graphic control extension
 * and one descriptor before the data. Round trips load the output through TImageIO, and
 * ShortStream stands for a device that runs out of room.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "codecs/gif/gifcodec.h"
#include "compress/lzw.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// TBGRTriple is blue first, so kRed is {0, 0, 255}.
constexpr TBGRTriple kRed{0, 0, 255}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Fills row-major, repeating pixels when the list is shorter than the image; in pf1g only white
// sets a bit.
std::unique_ptr<TImageBuffer> Image(int width, int height, TPixelFormatKind format,
                                    const std::vector<TBGRTriple>& pixels) {
    auto image = std::make_unique<TImageBuffer>(width, height, format);
    for (int i = 0; i < width * height; ++i) {
        const TBGRTriple c = pixels[size_t(i) % pixels.size()];
        if (format == pf1g)
            image->SetPixel1(i % width, i / width, c == kWhite);
        else
            image->SetPixel24(i % width, i / width, c);
    }
    return image;
}

struct Written {
    Bytes File;
    bool Aborted = false;
    TImageParams Params;
};

// setUp edits the params before the write. Params stays in the result so tests can read what the
// writer set, such as GifFlagTranspColor.
Written Write(TImageBuffer& image, const std::function<void(TImageParams&)>& setUp = {}) {
    Written out;
    if (setUp)
        setUp(out.Params);
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TMemoryStream stream;
    WriteGifStream(stream, image, out.Params, progress);
    out.Aborted = aborting;
    out.File = stream.Bytes();
    return out;
}

// Where the image data starts: after the header, the table (flags byte 10), the graphic
// control extension (8 bytes) and the descriptor (10 bytes).
size_t DataStart(const Bytes& file) {
    // The low three flag bits n give a table of 2 << n entries of 3 bytes. Flags 0xF7 give 256
    // entries, so the code size byte is at 13 + 768 + 8 + 10 = 799.
    return 13 + 3 * (size_t(2) << (file[10] & 7)) + 8 + 10;
}

// The code bytes of the image data (sub-blocks joined) and where the data ends.
Bytes Codes(const Bytes& file, size_t* end = nullptr, std::vector<int>* blocks = nullptr) {
    // Skips the code size byte. Each sub-block is a length byte and that many bytes, and a zero
    // length ends the data. file.at throws rather than read past the end, and *end is set one past
    // the terminator.
    size_t at = DataStart(file) + 1;
    Bytes codes;
    while (file.at(at) != 0) {
        if (blocks)
            blocks->push_back(file[at]);
        codes.insert(codes.end(), file.begin() + ptrdiff_t(at + 1),
                     file.begin() + ptrdiff_t(at + 1 + file[at]));
        at += file[at] + 1u;
    }
    if (end)
        *end = at + 1;
    return codes;
}

Bytes Decode(const Bytes& file, size_t count) {
    const Bytes codes = Codes(file);
    // The decoder's rules come from the code size byte; the output is cut to the count Decode
    // actually produced.
    LzwDecoder decoder(kGifLzwRules(file[DataStart(file)]));
    decoder.SetInput(codes.data(), codes.size());
    Bytes out(count);
    out.resize(decoder.Decode(out.data(), count));
    return out;
}

TEST(GifWriter, DefaultFile) {
    auto image = Image(2, 1, pf24RGB, {kRed, kBlue});
    const Written w = Write(*image);
    ASSERT_FALSE(w.Aborted);
    const Bytes& f = w.File;
    // Header and logical screen: 2 x 1, global table of 256 entries (flags 0xF7); the
    // background (black) is the first black entry after the two colours.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 13),
              (Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0xF7, 2, 0}));
    // The image's colours in order of appearance, red, green, blue each.
    EXPECT_EQ(Bytes(f.begin() + 13, f.begin() + 19), (Bytes{255, 0, 0, 0, 0, 255}));
    // The graphic control follows the 768-byte table. In the data bytes below, Clear 256 sets bit
    // 8 and gives 0x00, 0x01, and code 1 sets bit 18, giving 0x04. End 257 sets bits 27 and 35,
    // giving 0x08 twice.
    const size_t control = 13 + 768;
    // Graphic control: disposal 2 (flags 0x08), no delay, transparent index of black (2).
    // Image descriptor at 0,0, 2 x 1, no local table, not interlaced.
    EXPECT_EQ(Bytes(f.begin() + ptrdiff_t(control), f.begin() + ptrdiff_t(control + 18)),
              (Bytes{0x21, 0xF9, 4, 0x08, 0, 0, 2, 0,  //
                     0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0}));
    // Code size 8; nine-bit codes Clear, 0, 1, End (least significant bit first) in one
    // sub-block of 5 bytes; the terminator; an empty comment extension; the trailer.
    EXPECT_EQ(Bytes(f.begin() + ptrdiff_t(control + 18), f.end()),
              (Bytes{8, 5, 0x00, 0x01, 0x04, 0x08, 0x08, 0, 0x21, 0xFE, 0x00, 0x3B}));
}

TEST(GifWriter, CodeSizeAndSubBlocks) {
    std::mt19937 random(9);
    std::vector<TBGRTriple> noise(64 * 64);
    for (TBGRTriple& c : noise)
        c = TBGRTriple{uint8_t(random()), uint8_t(random() & 0xC0), uint8_t(random() & 0x80)};
    struct Case {
        const char* name;
        std::unique_ptr<TImageBuffer> image;
        int bitsPerSample;
        uint8_t flags, codeSize;
    };
    // Flags 0xF7 mean 256 entries, 0xB3 16 and 0x80 2. A 2-colour table still gets code size 2,
    // and BitsPerSample above 8 is written as 8.
    Case cases[] = {
        {"8 bits", Image(64, 64, pf24RGB, noise), 8, 0xF7, 8},
        {"1 bit", Image(64, 64, pf1g, {kWhite, kBlack, kBlack}), 1, 0x80, 2},
        {"more than 8 bits is 8", Image(64, 64, pf24RGB, noise), 24, 0xF7, 8},
        {"4 bits", Image(64, 64, pf24RGB, noise), 4, 0xB3, 4},
    };
    for (Case& c : cases) {
        const Written w =
            Write(*c.image, [&](TImageParams& p) { p.BitsPerSample = c.bitsPerSample; });
        ASSERT_FALSE(w.Aborted) << c.name;
        EXPECT_EQ(w.File[10], c.flags) << c.name;
        EXPECT_EQ(w.File[DataStart(w.File)], c.codeSize) << c.name;
        std::vector<int> blocks;
        Codes(w.File, nullptr, &blocks);
        ASSERT_FALSE(blocks.empty());
        for (size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], 254) << c.name;
        EXPECT_LE(blocks.back(), 254);
    }
}

// Descriptor flags 0x40 mark interlacing. Pass 1 sends row 0, pass 2 none (it starts at row 4),
// pass 3 row 2 and pass 4 row 1. The table numbers colours by appearance, so the indexes read 0,
// 2, 1, and loading back restores row order.
TEST(GifWriter, InterlacedRowsAreSentInPassOrderAndReadBack) {
    auto image = Image(1, 3, pf24RGB, {kRed, kBlue, kWhite});
    const Written w = Write(*image, [](TImageParams& p) { p.GifInterlaced = true; });
    ASSERT_FALSE(w.Aborted);
    EXPECT_EQ(w.File[DataStart(w.File) - 1], 0x40);
    // Table: red 0, blue 1, white 2; rows go 0, 2, 1.
    EXPECT_EQ(Decode(w.File, 3), (Bytes{0, 2, 1}));

    TImageIO io;
    TMemoryStream stream(w.File.data(), w.File.size());
    io.LoadGifStream(stream);
    ASSERT_FALSE(io.Aborting);
    EXPECT_TRUE(io.Params().GifInterlaced);
    EXPECT_EQ(io.IOBitmap()->PixelAsRGB(0, 0), kRed);
    EXPECT_EQ(io.IOBitmap()->PixelAsRGB(0, 1), kBlue);
    EXPECT_EQ(io.IOBitmap()->PixelAsRGB(0, 2), kWhite);
}

// 300 colours are more than a 255-entry table holds, and index 255 is kept for transparency. Row
// 4's alphas of 0 and 254 both write index 255, and no other pixel gets it.
TEST(GifWriter, AlphaReservesTheLastIndex) {
    std::vector<TBGRTriple> colours;
    for (int i = 0; i < 300; ++i)
        colours.push_back(TBGRTriple{uint8_t(i), uint8_t(i * 7), uint8_t(255 - i)});
    auto image = Image(30, 10, pf24RGB, colours);
    TImageBuffer* alpha = image->Alpha();
    ASSERT_NE(alpha, nullptr);
    for (int x = 0; x < 30; ++x)
        alpha->SetPixel8(x, 4, x % 2 ? 254 : 0);
    const Written w = Write(*image);
    ASSERT_FALSE(w.Aborted);
    EXPECT_TRUE(w.Params.GifFlagTranspColor);
    const size_t control = 13 + 768;
    // Bit 0 of the control flags is the transparent flag; byte 6 is the transparent index.
    EXPECT_EQ(w.File[control + 3] & 1, 1);
    EXPECT_EQ(w.File[control + 6], 255);
    const Bytes indexes = Decode(w.File, 300);
    ASSERT_EQ(indexes.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(indexes[size_t(i)] == 255, i / 30 == 4) << i;

    // Read back, the transparent pixels become the alpha buffer.
    TImageIO io;
    TMemoryStream stream(w.File.data(), w.File.size());
    io.LoadGifStream(stream);
    ASSERT_FALSE(io.Aborting);
    const TImageBuffer* back = io.IOBitmap()->AlphaIfAny();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetPixel8(3, 4), 0);
    EXPECT_EQ(back->GetPixel8(3, 5), 255);
}

// Flags 0x91 give a table of four entries, 12 bytes, so the control's transparent index sits at 13
// + 12 + 6.
TEST(GifWriter, OneBitWithAlphaKeepsWhiteApartFromTransparency) {
    auto image = Image(4, 1, pf1g, {kWhite, kBlack});
    image->Alpha()->SetPixel8(2, 0, 0);
    const Written w = Write(*image, [](TImageParams& p) { p.BitsPerSample = 1; });
    ASSERT_FALSE(w.Aborted);
    // Two bits per pixel: black 0, white 1, transparent 3.
    EXPECT_EQ(w.File[10], 0x91);
    EXPECT_EQ(w.File[13 + 12 + 6], 3);
    EXPECT_EQ(Decode(w.File, 4), (Bytes{1, 0, 3, 0}));
}

// Red is the darker of the two, so it maps to index 0, and the table holds black and white rather
// than the image's colours.
TEST(GifWriter, TwoColoursAtOneBitMapDarkerToBlack) {
    auto image = Image(3, 1, pf24RGB, {kWhite, kRed, kRed});
    const Written w = Write(*image, [](TImageParams& p) { p.BitsPerSample = 1; });
    ASSERT_FALSE(w.Aborted);
    EXPECT_EQ(Bytes(w.File.begin() + 13, w.File.begin() + 19), (Bytes{0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(Decode(w.File, 3), (Bytes{1, 0, 0}));
}

// All lines share one comment extension: "one" is a 3-byte sub-block, the empty line adds nothing,
// and the 300-character line splits into 255 and 45. Then come the terminator and the trailer
// 0x3B.
TEST(GifWriter, CommentLines) {
    auto image = Image(1, 1, pf24RGB, {kRed});
    const std::string longLine(300, 'x');
    const Written w = Write(*image, [&](TImageParams& p) {
        p.GifComments = {"one", "", longLine};
    });
    ASSERT_FALSE(w.Aborted);
    size_t end = 0;
    Codes(w.File, &end);
    Bytes expected{0x21, 0xFE, 3, 'o', 'n', 'e', 255};
    expected.insert(expected.end(), 255, 'x');
    expected.push_back(45);
    expected.insert(expected.end(), 45, 'x');
    expected.insert(expected.end(), {0, 0x3B});
    EXPECT_EQ(Bytes(w.File.begin() + ptrdiff_t(end), w.File.end()), expected);
}

// A stream that stores only its first `room` bytes.
class ShortStream : public TMemoryStream {
  public:
    // Reports fewer bytes written than asked once the position nears room, and none past it.
    explicit ShortStream(size_t room) : m_room(room) {}
    size_t Write(const void* buffer, size_t count) override {
        const size_t position = size_t(Position());
        const size_t n = position >= m_room ? 0 : std::min(count, m_room - position);
        return TMemoryStream::Write(buffer, n);
    }

  private:
    size_t m_room;
};

TEST(GifWriter, AnyShortWriteFailsTheSave) {
    std::mt19937 random(3);
    std::vector<TBGRTriple> noise(100 * 100);
    for (TBGRTriple& c : noise)
        c = TBGRTriple{uint8_t(random()), uint8_t(random()), uint8_t(random())};
    auto image = Image(100, 100, pf24RGB, noise);
    // The full length is measured first so cut points can be placed near its end.
    const size_t whole = Write(*image).File.size();
    // In the header, the table, the image data (early and late), the trailer.
    for (size_t room : {size_t(5), size_t(400), size_t(1200), whole - 600, whole - 1}) {
        TImageParams params;
        std::atomic<bool> aborting{false};
        TProgressRec progress;
        progress.Aborting = &aborting;
        ShortStream stream(room);
        WriteGifStream(stream, *image, params, progress);
        EXPECT_TRUE(aborting) << room;
    }
}

// Both the default compressor and the params' one are null. The default is restored right after
// the write so later tests see it. The output must stop exactly at the code size byte: header,
// table, control and descriptor only.
TEST(GifWriter, MissingEncoderFailsBeforeTheImageData) {
    auto image = Image(2, 2, pf24RGB, {kRed});
    const GifLzwCompressFunc saved = DefaultGifLzwCompress;
    DefaultGifLzwCompress = nullptr;
    const Written w = Write(*image, [](TImageParams& p) { p.GifLzwCompress = nullptr; });
    DefaultGifLzwCompress = saved;
    EXPECT_TRUE(w.Aborted);
    EXPECT_EQ(w.File.size(), DataStart(w.File));
}

TEST(GifWriter, RoundTripsEveryFormatThroughTheFrame) {
    struct Case {
        const char* name;
        TPixelFormatKind format;
        int bitsPerSample;
        TPixelFormatKind loaded;
    };
    // The bitmap is built in 24-bit and then converted. Grey 8-bit comes back as 24-bit, and pf1g
    // stays 1-bit only when written at 1 bit per sample.
    const Case cases[] = {
        {"24-bit", pf24RGB, 8, pf24RGB},
        {"grey 8-bit goes through 24-bit", pf8g, 8, pf24RGB},
        {"1-bit", pf1g, 1, pf1g},
        {"1-bit at 8 bits", pf1g, 8, pf24RGB},
    };
    for (const Case& c : cases) {
        TImageBuffer image(7, 5, pf24RGB);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                image.SetPixel24(x, y, (x + y) % 3 ? kWhite : kBlack);
        image.PixelFormat(c.format);
        TImageIO io;
        io.SetIOBitmap(&image);
        io.Params().BitsPerSample = c.bitsPerSample;
        TMemoryStream stream;
        io.SaveGifStream(stream);
        ASSERT_FALSE(io.Aborting) << c.name;
        TImageBuffer back;
        TImageIO reader;
        reader.SetIOBitmap(&back);
        // The write left the position at the end; reading starts from 0.
        stream.Seek(0);
        reader.LoadGifStream(stream);
        ASSERT_FALSE(reader.Aborting) << c.name;
        EXPECT_EQ(back.PixelFormat(), c.loaded) << c.name;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ(back.PixelAsRGB(x, y), (x + y) % 3 ? kWhite : kBlack) << c.name;
    }
}

}  // namespace
}  // namespace morvane
