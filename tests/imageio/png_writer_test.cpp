/*
 * Tests the PNG writer by encoding in-memory images with WritePngStream, then checking the result
 * two ways: the raw chunks are read back with the test chunk reader, and the file is decoded with
 * ReadPngStream to compare pixels, alpha and record fields. Encode and Decode give each call a
 * fresh progress record and report its aborting flag with the result, so tests can assert that no
 * abort happened before they look at the output. Table-driven cases cover the choice of colour
 * type and bit depth, palettes and transparency, the 1-bit working copy, filter and interlace
 * options, ancillary chunks and ICC profiles. Library errors and short writes are tested last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bmp/bmpcodec.h"
#include "codecs/png/pngcodec.h"
#include "iccprofile.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "pngbuilder.h"
#include "streams.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FindPngChunk;
using test::ReadPngChunks;

// Pairs the abort flag with the progress record that points at it, so Progress must outlive any
// call that is given rec. The std::atomic member makes the struct non-copyable, so no copy can be
// left with a record pointing at another object's flag.
struct Progress {
    std::atomic<bool> aborting{false};
    TProgressRec rec;
    Progress() { rec.Aborting = &aborting; }
};

// Result of Encode. params is the record after the writer has run, which can differ from what
// setup wrote: a 4-bit palette request comes back as 8 bits.
struct Written {
    Bytes file;
    TImageParams params;  // the record after the write
    bool aborted = false;
};

// Writes `image` with the record `setup` leaves; the image's alpha (when it has one) goes
// in as the mask, as the frame hands it over.
Written Encode(TImageBuffer& image, const std::function<void(TImageParams&)>& setup = {}) {
    // The record starts default-constructed, and setup changes only the fields a case cares about.
    Written w;
    if (setup)
        setup(w.params);
    Progress progress;
    TMemoryStream stream;
    TPixelMask mask;
    const TPixelMask* maskIn = nullptr;
    // With no alpha, maskIn stays null and the writer gets no mask at all. Otherwise the mask
    // copies the alpha samples and the FullyOpaque flag, and that flag is what decides between an
    // opaque and a transparent colour type.
    if (const TImageBuffer* alpha = image.AlphaIfAny()) {
        alpha->CopyToPixelMask(mask);
        mask.FullyOpaque = alpha->FullyOpaque;
        maskIn = &mask;
    }
    WritePngStream(stream, image, w.params, maskIn, progress.rec);
    // The flag is read after the call, so aborted records any abort raised while writing.
    w.aborted = progress.aborting;
    w.file = stream.Bytes();
    return w;
}

struct Decoded {
    TImageBuffer image;
    TImageParams params;
    bool aborted = false;
};

// Decodes a whole file from memory with its own progress record and copies the abort flag into the
// result after the read.
std::unique_ptr<Decoded> Decode(const Bytes& file) {
    auto d = std::make_unique<Decoded>();
    Progress progress;
    TMemoryStream stream(file.data(), file.size());
    ReadPngStream(stream, d->image, d->params, false, progress.rec);
    d->aborted = progress.aborting;
    return d;
}

// IHDR fields after width and height.
int BitDepthOf(const Bytes& file) {
    // IHDR is the first chunk, and its data starts with width and height as two 4-byte values, so
    // byte 8 is the bit depth and byte 9 the colour type. at() throws if the file has no chunks.
    return ReadPngChunks(file).at(0).Data.at(8);
}
int ColourTypeOf(const Bytes& file) {
    return ReadPngChunks(file).at(0).Data.at(9);
}

// Sample value (x*37 + y*11 + c*90) & 0xFF, so neighbouring pixels differ. For example, pixel
// (1,0) channel 2 gives 37 + 180 = 217.
std::unique_ptr<TImageBuffer> Colourful(int width, int height) {
    return test::MakeImage(width, height, pf24RGB,
                           [](int x, int y, int c) { return (x * 37 + y * 11 + c * 90) & 0xFF; });
}

// Two colours, red and blue, in a checkerboard.
std::unique_ptr<TImageBuffer> RedAndBlue() {
    // When x + y is even only channel 2 is 255, otherwise only channel 0 is 255. So (0,0) and
    // (1,0) hold the two different colours.
    return test::MakeImage(4, 2, pf24RGB, [](int x, int y, int c) {
        const bool red = (x + y) % 2 == 0;
        return red ? (c == 2 ? 255 : 0) : (c == 0 ? 255 : 0);
    });
}

// Each case sets samples and bits in the record and an alpha state on the image, then states the
// expected IHDR depth and colour type (0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with
// alpha) and whether a PLTE chunk should appear.
TEST(PngWriter, SamplesAndAlphaChooseColourTypeAndBitDepth) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TImageBuffer>()> image;
        int samplesPerPixel, bitsPerSample;
        int alpha;  // -1 none, 0 an alpha flagged fully opaque, 1 an alpha not so flagged
        int depth, type;
        bool palette;
    };
    // All three channels get x*60, so every pixel is grey, with levels 0, 60, 120 and 180.
    auto grey = [] {
        return test::MakeImage(4, 3, pf24RGB, [](int x, int, int) { return x * 60; });
    };
    const std::vector<Case> cases = {
        {"colour", [] { return Colourful(4, 3); }, 3, 8, -1, 8, 2, false},
        {"alpha flagged fully opaque", [] { return Colourful(4, 3); }, 3, 8, 0, 8, 2, false},
        {"alpha not flagged, every sample 255", [] { return Colourful(4, 3); }, 3, 8, 1, 8, 6,
         false},
        {"grey colours at 8 bits", grey, 1, 8, -1, 8, 0, false},
        {"pf8g at 8 bits",
         [] {
             return test::MakeGrey({{0, 90, 255}});
         },
         1, 8, -1, 8, 0, false},
        {"grey at 16 bits", grey, 1, 16, -1, 16, 0, false},
        {"4-bit palette source", [] { return Colourful(4, 3); }, 1, 4, -1, 8, 3, true},
        {"palette with transparency", [] { return Colourful(4, 3); }, 1, 8, 1, 8, 3, true},
        {"grey with transparency", grey, 1, 8, 1, 8, 4, false},
        {"two colours at 1 bit", RedAndBlue, 1, 1, -1, 1, 0, false},
        {"many colours at 1 bit", [] { return Colourful(4, 3); }, 1, 1, -1, 1, 0, false},
        // One bit with colour samples is no grey image: the colours go out as RGB.
        {"1 bit, 3 samples", [] { return Colourful(64, 3); }, 3, 1, -1, 8, 2, false},
        {"1 bit, 3 samples, alpha", [] { return Colourful(64, 3); }, 3, 1, 1, 8, 6, false},
        {"pf1g at 8 bits, 3 samples",
         [] { return test::MakeImage(9, 2, pf1g, [](int x, int, int) { return x & 1; }); }, 3, 8,
         -1, 8, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = c.image();
        // Only cases with alpha 0 or 1 touch Alpha(); the FullyOpaque flag set here is what Encode
        // copies onto the mask.
        if (c.alpha >= 0)
            image->Alpha()->FullyOpaque = c.alpha == 0;
        Written w = Encode(*image, [&](TImageParams& p) {
            p.SamplesPerPixel = c.samplesPerPixel;
            p.BitsPerSample = c.bitsPerSample;
        });
        ASSERT_FALSE(w.aborted);
        EXPECT_EQ(BitDepthOf(w.file), c.depth);
        EXPECT_EQ(ColourTypeOf(w.file), c.type);
        const auto chunks = ReadPngChunks(w.file);
        EXPECT_EQ(FindPngChunk(chunks, "PLTE") != nullptr, c.palette);
        auto d = Decode(w.file);
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->image.Width(), image->Width());
        EXPECT_EQ(d->image.Height(), image->Height());
        // Palette and 1-bit outputs are checked only for size, because forcing twelve distinct
        // colours into one bit cannot keep them.
        if (c.type == 2 || c.type == 4 || c.type == 6) {  // RGB and grey with alpha are lossless
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_EQ(test::Samples(d->image, channel), test::Samples(*image, channel));
        }
    }
}

// Every grey level and every alpha value survive, as a 16-bit grey file with a
// transparent level loads (grey colours and an alpha) and is saved again.
TEST(PngWriter, GreyWithAlphaKeepsEveryLevelAndAlphaValue) {
    // y*16 + x gives every level from 0 to 255 exactly once in the 16x16 image.
    auto image = test::MakeImage(16, 16, pf24RGB, [](int x, int y, int) { return y * 16 + x; });
    TImageBuffer* alpha = image->Alpha();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            alpha->SetPixel8(x, y, uint8_t((x * 7 + y * 3) % 3 * 127 + (x & 1)));
    // Clearing the flag makes the writer treat the mask as real transparency, hence colour type 4
    // below even at 16 bits.
    alpha->FullyOpaque = false;
    Written w = Encode(*image, [](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 16;
    });
    ASSERT_FALSE(w.aborted);
    EXPECT_EQ(ColourTypeOf(w.file), 4);
    auto d = Decode(w.file);
    ASSERT_FALSE(d->aborted);
    ASSERT_TRUE(d->image.HasAlpha());
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_EQ(test::Samples(d->image, channel), test::Samples(*image, channel));
    EXPECT_EQ(test::Samples(*d->image.AlphaIfAny(), 0), test::Samples(*alpha, 0));
}

TEST(PngWriter, FourBitPaletteSourceRaisesTheRecordToEightBits) {
    auto image = Colourful(3, 3);
    // Nine pixels can hold at most nine colours, which a palette stores exactly. The writer also
    // writes the raised depth back into the record it was given.
    Written w = Encode(*image, [](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 4;
    });
    EXPECT_EQ(w.params.BitsPerSample, 8);
    auto d = Decode(w.file);
    EXPECT_EQ(test::Samples(d->image, 1), test::Samples(*image, 1));  // 9 colours fit exactly
}

// Both a 0 and a 200 alpha become fully transparent. All transparent pixels share palette entry 0,
// whose colour is the record's background and whose tRNS alpha is 0.
TEST(PngWriter, TransparentPixelsUseEntryZeroHoldingTheBackground) {
    auto image = Colourful(6, 4);
    TImageBuffer* alpha = image->Alpha();
    alpha->SetPixel8(1, 1, 0);
    alpha->SetPixel8(2, 3, 200);  // anything below 255 is transparent here
    alpha->FullyOpaque = false;
    // TBGRTriple lists blue first, so {5,6,7} must appear as R=7, G=6, B=5 in the PLTE bytes
    // checked below.
    const TBGRTriple background{5, 6, 7};
    Written w = Encode(*image, [&](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 8;
        p.PngBackground = background;
    });
    ASSERT_FALSE(w.aborted);
    const auto chunks = ReadPngChunks(w.file);
    const test::PngChunk* plte = FindPngChunk(chunks, "PLTE");
    const test::PngChunk* trns = FindPngChunk(chunks, "tRNS");
    ASSERT_TRUE(plte && trns);
    EXPECT_EQ(plte->Data.size(), (24u + 1u) * 3u);  // 24 colours after the background
    EXPECT_EQ(Bytes(plte->Data.begin(), plte->Data.begin() + 3), (Bytes{7, 6, 5}));  // R, G, B
    // tRNS holds a single byte, so only entry 0 is transparent and every later entry stays opaque
    // by PNG rules. bKGD then points at the same entry 0.
    EXPECT_EQ(trns->Data, Bytes{0});
    const test::PngChunk* bkgd = FindPngChunk(chunks, "bKGD");
    ASSERT_TRUE(bkgd);
    EXPECT_EQ(bkgd->Data, Bytes{0});

    auto d = Decode(w.file);
    ASSERT_TRUE(d->image.HasAlpha());
    // On reload, alpha is strictly 0 or 255. Transparent pixels come back with the background
    // colour rather than their source colour.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool transparent = (x == 1 && y == 1) || (x == 2 && y == 3);
            EXPECT_EQ(d->image.AlphaIfAny()->GetPixel8(x, y), transparent ? 0 : 255)
                << x << "," << y;
            EXPECT_EQ(d->image.PixelAsRGB(x, y),
                      transparent ? background : image->PixelAsRGB(x, y));
        }
    }
}

TEST(PngWriter, RedAndBlueAtOneBitBecomeBlackAndWhiteGrey) {
    auto image = RedAndBlue();
    Written w = Encode(*image, [](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 1;
    });
    // With two colours at one bit the writer emits plain grey (no palette), so the colours
    // themselves are lost and only the dark/light split remains.
    EXPECT_EQ(FindPngChunk(ReadPngChunks(w.file), "PLTE"), nullptr);
    auto d = Decode(w.file);
    ASSERT_EQ(d->image.PixelFormat(), pf1g);
    // Red (grey 53) met first, blue (grey 20) is darker: blue is black.
    EXPECT_EQ(test::Samples(d->image),
              (std::vector<std::vector<int>>{{255, 0, 255, 0}, {0, 255, 0, 255}}));
}

// The 1-bit working copy (shared with the BMP writer).
TEST(PngWriter, OneBitWorkingCopyPutsTheDarkerOfTwoColoursAtBitZero) {
    // Each case feeds a grey image to MakeTwoColour and expects its two colours and its bit plane,
    // where 0 selects Colours[0] and 255 selects Colours[1].
    struct Case {
        const char* name;
        std::vector<std::vector<int>> grey;
        TBGRTriple colour0, colour1;
        std::vector<std::vector<int>> bits;
    };
    const TBGRTriple dark{10, 10, 10}, light{200, 200, 200}, black{0, 0, 0}, white{255, 255, 255};
    // In the first two cases the darker colour takes bit 0 whatever order the pixels come in. With
    // one or three distinct levels the output is black and white instead; in the last case 10 goes
    // to 0 while both 200 and 250 go to 255.
    const std::vector<Case> cases = {
        {"lighter first", {{200, 10, 200}}, dark, light, {{255, 0, 255}}},
        {"darker first", {{10, 200, 10}}, dark, light, {{0, 255, 0}}},
        // Otherwise black and white by the threshold conversion.
        {"one colour", {{200, 200}}, black, white, {{255, 255}}},
        {"a third colour on a later row", {{10, 200}, {250, 10}}, black, white, {{0, 255}, {255, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = test::MakeGrey(c.grey);
        // Bits is checked before use, since the working copy is returned through a pointer.
        TwoColourImage two = MakeTwoColour(*image);
        ASSERT_TRUE(two.Bits);
        ASSERT_EQ(two.Bits->PixelFormat(), pf1g);
        EXPECT_EQ(test::Samples(*two.Bits), c.bits);
        EXPECT_EQ(two.Colours[0], c.colour0);
        EXPECT_EQ(two.Colours[1], c.colour1);
    }
}

TEST(PngWriter, OptionsRoundTripThePixelsLosslessly) {
    struct Case {
        const char* name;
        bool interlaced;
        uint8_t filter;
        int compression;
        bool alpha;
    };
    // Each case combines interlace, the filter setting and a compression level from 0 to 9. Every
    // combination must reproduce pixels and alpha exactly.
    const std::vector<Case> cases = {
        {"no filter, level 5", false, 0, 5, false},  {"sub, level 0", false, 1, 0, false},
        {"Paeth, level 9", false, 2, 9, false},      {"interlaced", true, 0, 5, false},
        {"interlaced with alpha", true, 2, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = Colourful(13, 11);
        if (c.alpha) {
            TImageBuffer* alpha = image->Alpha();
            // x*19 + y runs from 0 to 238 over 13x11, so no alpha sample is 255 and the alpha
            // channel cannot be dropped as opaque.
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 13; ++x)
                    alpha->SetPixel8(x, y, uint8_t(x * 19 + y));
        }
        Written w = Encode(*image, [&](TImageParams& p) {
            p.PngInterlaced = c.interlaced;
            p.PngFilter = c.filter;
            p.PngCompression = c.compression;
        });
        ASSERT_FALSE(w.aborted);
        // IHDR byte 12 is the interlace method, which comes after depth, colour type, compression
        // and filter.
        EXPECT_EQ(ReadPngChunks(w.file).at(0).Data.at(12), c.interlaced ? 1 : 0);
        auto d = Decode(w.file);
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->params.PngInterlaced, c.interlaced);
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_EQ(test::Samples(d->image, channel), test::Samples(*image, channel));
        ASSERT_EQ(d->image.HasAlpha(), c.alpha);
        if (c.alpha) {
            EXPECT_EQ(test::Samples(*d->image.AlphaIfAny()), test::Samples(*image->AlphaIfAny()));
        }
    }
}

// Sources are 0x1234, 0x2468 and 0x369C. After the round trip only the high byte survives: x = 2
// gives 0x369C, which reads back as 0x3600.
TEST(PngWriter, SixteenBitGreyCarriesTheGreyLevelInTheHighByte) {
    auto image = test::MakeImage(3, 1, pfGray16, [](int x, int, int) { return 0x1234 * (x + 1); });
    Written w = Encode(*image, [](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.BitsPerSample = 16;
    });
    TImageParams params;
    // The test sets this flag and then expects the reader to return pfGray16 rather than
    // converting, so 16-bit values can be compared directly.
    params.IsNativePixelFormat = true;
    TImageBuffer back;
    Progress progress;
    TMemoryStream stream(w.file.data(), w.file.size());
    ReadPngStream(stream, back, params, false, progress.rec);
    ASSERT_EQ(back.PixelFormat(), pfGray16);
    EXPECT_EQ(back.GetPixel16(0, 0), 0x1200);
    EXPECT_EQ(back.GetPixel16(2, 0), 0x3600);
}

TEST(PngWriter, ResolutionTextAndBackgroundChunks) {
    auto image = Colourful(2, 2);
    Written w = Encode(*image, [](TImageParams& p) {
        // 96 dpi divided by 0.0254 m per inch is about 3779.5, stored as 3780 pixels per metre. A
        // dpi of 0 is stored as 0.
        p.SetDpiX(96);
        p.SetDpiY(0);
        // The third key has no matching value and is dropped, as the decoded keys below show.
        p.PngTextKeys = {"Title", "Author", "unpaired"};
        p.PngTextValues = {"A picture", "Someone"};
        p.PngBackground = {0, 0, 0};
    });
    const auto chunks = ReadPngChunks(w.file);
    const test::PngChunk* phys = FindPngChunk(chunks, "pHYs");
    ASSERT_TRUE(phys);
    Bytes expected = test::Be32Bytes({3780, 0});
    expected.push_back(1);  // unit: metre
    EXPECT_EQ(phys->Data, expected);
    // Black is the one colour whose 16-bit values an 8-bit image can carry.
    const test::PngChunk* bkgd = FindPngChunk(chunks, "bKGD");
    ASSERT_TRUE(bkgd);
    // For an RGB image bKGD carries three 16-bit values, hence six zero bytes.
    EXPECT_EQ(bkgd->Data, Bytes(6, 0));
    auto d = Decode(w.file);
    EXPECT_EQ(d->params.PngTextKeys, (std::vector<std::string>{"Title", "Author"}));
    EXPECT_EQ(d->params.PngTextValues, (std::vector<std::string>{"A picture", "Someone"}));

    // Another colour's 16-bit values are refused by the library and simply left out.
    Written white = Encode(*image, [](TImageParams& p) { p.PngBackground = {255, 255, 255}; });
    ASSERT_FALSE(white.aborted);
    EXPECT_EQ(FindPngChunk(ReadPngChunks(white.file), "bKGD"), nullptr);
}

TEST(PngWriter, TheSourcesColourProfileTravelsInAnIccpChunk) {
    // Two minimal profiles that differ in their colour-space signature.
    const Bytes rgb = test::MinimalIccProfile("RGB "), grey = test::MinimalIccProfile("GRAY");
    auto colour = Colourful(4, 4);
    Written w = Encode(*colour, [&](TImageParams& p) { p.IccProfile = rgb; });
    ASSERT_FALSE(w.aborted);
    ASSERT_NE(FindPngChunk(ReadPngChunks(w.file), "iCCP"), nullptr);
    EXPECT_EQ(Decode(w.file)->params.IccProfile, rgb);

    // A profile that does not suit the image, or is no profile, is left out; the image
    // still saves (the library would refuse it with an error).
    auto greyImage = test::MakeGrey({{0, 80}, {160, 255}});
    struct Case {
        const char* name;
        // Raw pointers into colour and greyImage, which are owned by unique_ptrs that outlive the
        // loop.
        TImageBuffer* image;
        int samples;
        Bytes profile;
    };
    const Case cases[] = {
        {"grey profile, colour image", colour.get(), 3, grey},
        {"colour profile, grey image", greyImage.get(), 1, rgb},
        {"too short", colour.get(), 3, Bytes(rgb.begin(), rgb.begin() + 100)},
    };
    for (const Case& c : cases) {
        Written out = Encode(*c.image, [&](TImageParams& p) {
            p.SamplesPerPixel = c.samples;
            p.IccProfile = c.profile;
        });
        ASSERT_FALSE(out.aborted) << c.name;
        EXPECT_EQ(FindPngChunk(ReadPngChunks(out.file), "iCCP"), nullptr) << c.name;
    }
    // A grey profile on a grey image is kept, and the image is written as colour type 0.
    Written greyWithGrey = Encode(*greyImage, [&](TImageParams& p) {
        p.SamplesPerPixel = 1;
        p.IccProfile = grey;
    });
    EXPECT_EQ(ColourTypeOf(greyWithGrey.file), 0);
    EXPECT_EQ(Decode(greyWithGrey.file)->params.IccProfile, grey);
}

// A file may hold a keyword that the library will not write (it reads them as they come):
// that pair is left out and the image still saves.
TEST(PngWriter, TextWithAnUnwritableKeywordIsLeftOut) {
    auto image = Colourful(2, 2);
    Written w = Encode(*image, [](TImageParams& p) {
        // Empty, all-space and control-character keywords are expected to be dropped, while their
        // neighbours keep their order and pairing.
        p.PngTextKeys = {"", "Title", "  ", "\x01\x7F", "Author"};
        p.PngTextValues = {"empty", "A picture", "spaces", "controls", "Someone"};
    });
    ASSERT_FALSE(w.aborted);
    auto d = Decode(w.file);
    EXPECT_EQ(d->params.PngTextKeys, (std::vector<std::string>{"Title", "Author"}));
    EXPECT_EQ(d->params.PngTextValues, (std::vector<std::string>{"A picture", "Someone"}));
}

TEST(PngWriter, PixelsPerMetreStayWithinThePngRange) {
    struct Case {
        int32_t dpi;
        uint32_t ppm;
    };
    // 300 dpi gives 11811 per metre and a negative dpi gives 0. INT32_MAX would overflow when
    // converted to metres, so it is expected at 0x7FFFFFFF, the largest value the 31-bit PNG field
    // allows.
    const Case cases[] = {{300, 11811}, {-1, 0}, {INT32_MAX, 0x7FFFFFFF}};
    auto image = Colourful(1, 1);
    for (const Case& c : cases) {
        Written w = Encode(*image, [&](TImageParams& p) {
            p.SetDpiX(c.dpi);
            p.SetDpiY(c.dpi);
        });
        const auto chunks = ReadPngChunks(w.file);
        const test::PngChunk* phys = FindPngChunk(chunks, "pHYs");
        ASSERT_TRUE(phys);
        Bytes expected = test::Be32Bytes({c.ppm, c.ppm});
        expected.push_back(1);  // unit: metre
        EXPECT_EQ(phys->Data, expected) << c.dpi;
    }
}

// A stream that takes only `room` bytes.
class ShortStream : public TMemoryStream {
  public:
    // room caps the total bytes the stream will ever accept.
    explicit ShortStream(size_t room) : m_room(room) {}
    size_t Write(const void* buffer, size_t count) override {
        // Writes at most the space left. With room 100, size 90 and count 30, only 10 bytes go in,
        // and after that 0. The inner min keeps the unsigned subtraction from wrapping once the
        // size has reached room.
        const size_t n = std::min(count, m_room - std::min(m_room, size_t(Size())));
        return TMemoryStream::Write(buffer, n);
    }

  private:
    size_t m_room;
};

// A colour image kept at one 16-bit sample per pixel asks for a 16-bit palette, which the library
// refuses. The writer turns that into EInvalidGraphic and also sets the abort flag.
TEST(PngWriter, LibraryErrorsRaiseErrorOnCreatingPngAndShortWritesAbort) {
    // A 16-bit palette: a colour image kept at one 16-bit sample per pixel.
    auto image = Colourful(4, 4);
    TImageParams params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 16;
    Progress progress;
    TMemoryStream stream;
    try {
        WritePngStream(stream, *image, params, nullptr, progress.rec);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
    EXPECT_TRUE(progress.aborting);

    // A default-constructed buffer with default params must throw as well.
    TImageBuffer empty;
    Progress emptyProgress;
    TImageParams defaults;
    EXPECT_THROW(WritePngStream(stream, empty, defaults, nullptr, emptyProgress.rec),
                 EInvalidGraphic);

    auto big = Colourful(64, 64);
    ShortStream shortStream(100);
    Progress shortProgress;
    TImageParams shortParams;
    // Level 0 keeps the 64x64x3 = 12288 raw sample bytes uncompressed, so the data cannot fit in
    // 100 bytes. The writer must then stop with abort set rather than throw, leaving no IEND
    // chunk.
    shortParams.PngCompression = 0;
    EXPECT_NO_THROW(WritePngStream(shortStream, *big, shortParams, nullptr, shortProgress.rec));
    EXPECT_TRUE(shortProgress.aborting);
    const auto chunks = ReadPngChunks(shortStream.Bytes());
    EXPECT_EQ(FindPngChunk(chunks, "IEND"), nullptr);
}

TEST(PngWriter, SaveThroughTheFrameRaisesTheWriterError) {
    // The same 16-bit palette setup, this time through the frame's params, with an image of two
    // distinct colours. SavePngStream must pass the writer's exception through and leave the
    // frame's Aborting flag set.
    TImageIO io;
    io.IOBitmap()->Allocate(4, 4, pf24RGB);
    io.IOBitmap()->Fill(MakeColor(10, 200, 30));
    io.IOBitmap()->SetPixel24(0, 0, {1, 2, 3});
    io.Params().SamplesPerPixel = 1;
    io.Params().BitsPerSample = 16;
    TMemoryStream stream;
    EXPECT_THROW(io.SavePngStream(stream), EInvalidGraphic);
    EXPECT_TRUE(io.Aborting);
}

}  // namespace
}  // namespace morvane
