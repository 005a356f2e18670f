/*
 * Tests JPEG 2000 writing and reading through TImageIO by saving synthetic images to memory as a
 * JP2 file or a bare code stream, then reading them back both through TImageIO and through
 * DecodeJ2k, which exposes the library's own components and precisions. The read tests feed
 * foreign, empty, truncated and byte-patched streams and expect Aborting. FindSegment and
 * WithTilePartSegment walk and edit marker segments so single bits in COD and COC can be set or
 * segments moved into a tile-part header. Load reads both containers through LoadJp2Stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpeg2000/j2kcodec.h"
#include "codecs/jpeg2000/openjpegglue.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A photo-like pattern: smooth ramps with a few sharp edges.
std::unique_ptr<TImageBuffer> Pattern(int width, int height) {
    // Red rises 9 per column, green 13 per row and blue as x*y, with 60 added to red and blue on
    // alternate 7x5 cells, all mod 256; for example x=7, y=0 gives edge 60 and red
    // (63+60)%256=123.
    return test::MakeImage(width, height, pf24RGB, [](int x, int y, int c) {
        const int edge = (x / 7 + y / 5) % 2 ? 60 : 0;
        return c == 0 ? (x * 9 + edge) % 256 : c == 1 ? (y * 13) % 256 : (x * y + edge) % 256;
    });
}

// The container is chosen by the flag; failure shows only in io.Aborting, and whatever bytes were
// written are returned anyway.
Bytes Save(TImageIO& io, bool jp2) {
    TMemoryStream out;
    if (jp2)
        io.SaveJp2Stream(out);
    else
        io.SaveJ2kStream(out);
    return out.Bytes();
}

// Code streams are passed here too, so this loader is expected to tell the two containers apart
// from the bytes.
std::unique_ptr<TImageIO> Load(const Bytes& file) {
    auto io = std::make_unique<TImageIO>();
    TMemoryStream in(file.data(), file.size());
    io->LoadJp2Stream(in);
    return io;
}

// What the library finds in a file we wrote.
std::unique_ptr<J2kImage> Decode(const Bytes& file, bool jp2) {
    // Returns null when decoding fails; the error message is dropped here.
    TMemoryStream in(file.data(), file.size());
    std::string message;
    return DecodeJ2k(in, jp2 ? J2kFormat::Jp2 : J2kFormat::CodeStream, false, {}, message);
}

TEST(J2000Options, RateAndProgressionAsTheEncoderTakesThem) {
    // Progression 0 maps to lrcp and 1 to rlcp, while 2 adds no prg term at all.
    EXPECT_EQ(J2000OptionString(1.0, 0), "rate=1 prg=lrcp");
    EXPECT_EQ(J2000OptionString(0.25, 1), "rate=0.25 prg=rlcp");
    EXPECT_EQ(J2000OptionString(0.1, 2), "rate=0.1");
    TImageParams defaults;
    // The default params must match rate 1 and progression 0.
    EXPECT_EQ(J2000OptionString(defaults.J2000Rate, defaults.J2000Progression), "rate=1 prg=lrcp");
}

TEST(J2000Write, DefaultRateIsLosslessInBothContainers) {
    const auto image = Pattern(37, 23);
    for (const bool jp2 : {true, false}) {
        SCOPED_TRACE(jp2 ? "JP2" : "code stream");
        TImageIO io;
        io.IOBitmap()->Assign(*image);
        const Bytes file = Save(io, jp2);
        ASSERT_FALSE(io.Aborting);
        ASSERT_GE(file.size(), 12u);
        // A JP2 file's first box type begins with 'j' at offset 4 (after the 4-byte box length),
        // and a code stream begins with the 0xFF of its SOC marker.
        EXPECT_EQ(file[jp2 ? 4 : 0], jp2 ? 'j' : 0xFF);
        auto loaded = Load(file);
        ASSERT_FALSE(loaded->Aborting);
        const TImageBuffer& back = *loaded->IOBitmap();
        ASSERT_EQ(back.PixelFormat(), pf24RGB);
        ASSERT_EQ(back.Width(), 37);
        ASSERT_EQ(back.Height(), 23);
        // The default rate must be lossless, so each channel must match sample for sample.
        EXPECT_EQ(test::Samples(back, 0), test::Samples(*image, 0));
        EXPECT_EQ(test::Samples(back, 1), test::Samples(*image, 1));
        EXPECT_EQ(test::Samples(back, 2), test::Samples(*image, 2));
        EXPECT_EQ(loaded->Params().BitsPerSample, 8);
        EXPECT_EQ(loaded->Params().SamplesPerPixel, 3);
    }
}

TEST(J2000Write, OneBitBufferGivesOneComponentOfPrecisionOne) {
    auto bits = test::MakeImage(19, 7, pf1g, [](int x, int y, int) { return (x * y) % 3 == 0; });
    TImageIO io;
    io.IOBitmap()->Assign(*bits);
    // RGB is requested but cannot hold a 1-bit buffer, so after saving the params must report grey
    // and 1 bit.
    io.Params().J2000ColorSpace = 1;
    const Bytes file = Save(io, true);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().J2000ColorSpace, 0);
    EXPECT_EQ(io.Params().BitsPerSample, 1);
    auto decoded = Decode(file, true);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->Components.size(), 1u);
    EXPECT_EQ(decoded->Components[0].Precision, 1u);
    auto loaded = Load(file);
    ASSERT_FALSE(loaded->Aborting);
    ASSERT_EQ(loaded->IOBitmap()->PixelFormat(), pf1g);
    EXPECT_EQ(test::Samples(*loaded->IOBitmap()), test::Samples(*bits));
}

TEST(J2000Write, GreyPrecisionAndOpacityComponents) {
    auto image = Pattern(16, 9);
    // Alpha 17 at (3,4) is later looked for at index 4*16+3 of component 3, which is row-major
    // with a width of 16.
    image->Alpha()->SetPixel8(3, 4, 17);
    image->Alpha()->FullyOpaque = false;
    struct Case {
        const char* what;
        uint8_t colourSpace;
        int bits;
        bool transparent;
        size_t components;
    };
    const Case cases[] = {
        {"grey", 0, 8, true, 1},  // grey has no opacity component
        {"RGB, opaque", 1, 8, false, 3},
        {"RGB with alpha", 1, 8, true, 4},
        {"YCbCr is written as RGB", 2, 8, true, 4},
        {"16 bits", 1, 16, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageIO io;
        io.IOBitmap()->Assign(*image);
        // Without alpha, the RGB cases must write three components instead of four.
        if (!c.transparent)
            io.IOBitmap()->SetAlpha(nullptr);
        io.Params().J2000ColorSpace = c.colourSpace;
        io.Params().BitsPerSample = c.bits;
        const Bytes file = Save(io, true);
        ASSERT_FALSE(io.Aborting);
        auto decoded = Decode(file, true);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->Components.size(), c.components);
        EXPECT_EQ(decoded->Components[0].Precision, uint32_t(c.bits));
        if (c.components == 4) {
            EXPECT_TRUE(decoded->Components[3].Alpha);
            EXPECT_EQ(decoded->Components[3].Data[4 * 16 + 3], 17);
        }
        auto loaded = Load(file);
        ASSERT_FALSE(loaded->Aborting);
        const TImageBuffer& back = *loaded->IOBitmap();
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 16; ++x) {
                const TBGRTriple want = image->PixelAsRGB(x, y);
                const TBGRTriple got = back.PixelAsRGB(x, y);
                // Grey keeps only one component, so each pixel is expected to come back as GrayOf
                // of the original in all three channels.
                if (c.colourSpace == 0) {
                    const int g = GrayOf(want);
                    EXPECT_EQ(got, (TBGRTriple{uint8_t(g), uint8_t(g), uint8_t(g)})) << x << "," << y;
                } else {
                    EXPECT_EQ(got, want) << x << "," << y;
                }
            }
        }
    }
}

TEST(J2000Write, LowerRateGivesASmallerLossyFile) {
    const auto image = Pattern(64, 48);
    TImageIO lossless, lossy;
    lossless.IOBitmap()->Assign(*image);
    lossy.IOBitmap()->Assign(*image);
    // A rate of 0.05 with progression 1 is expected to give under a quarter of the lossless size,
    // and the file must still load at full width.
    lossy.Params().J2000Rate = 0.05;
    lossy.Params().J2000Progression = 1;
    const Bytes full = Save(lossless, false), small = Save(lossy, false);
    ASSERT_FALSE(lossy.Aborting);
    EXPECT_LT(small.size(), full.size() / 4);
    auto loaded = Load(small);
    ASSERT_FALSE(loaded->Aborting);
    EXPECT_EQ(loaded->IOBitmap()->Width(), 64);
}

// A stream that takes nothing.
class FullDisk : public TMemoryStream {
  public:
    // Each write reports zero bytes taken, so the encoder's output cannot be stored.
    size_t Write(const void*, size_t) override { return 0; }
};

TEST(J2000Write, FailedEncodeFailsTheSave) {
    TImageIO io;
    io.IOBitmap()->Assign(*Pattern(8, 8));
    FullDisk disk;
    io.SaveJp2Stream(disk);
    EXPECT_TRUE(io.Aborting);
}

TEST(J2000Read, ParamsOnlyReadsTheHeader) {
    TImageIO maker;
    maker.IOBitmap()->Assign(*Pattern(30, 20));
    const Bytes file = Save(maker, true);
    test::TempDir dir;
    test::WriteBytes(dir / "a.jp2", std::string(file.begin(), file.end()));
    TImageIO io;
    io.ReadFileParams(dir / "a.jp2");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftJP2);
    EXPECT_EQ(io.Params().Width, 30);
    EXPECT_EQ(io.Params().Height, 20);
    // The saved file reports 300 dpi, and ReadFileParams must find it from the header alone.
    EXPECT_EQ(io.Params().DpiX, 300);
}

TEST(J2000Read, MalformedStreamsFailCleanly) {
    TImageIO maker;
    maker.IOBitmap()->Assign(*Pattern(20, 12));
    const Bytes codeStream = Save(maker, false);
    // SIZ after SOC: marker, length, capabilities, then the image's width and height.
    Bytes huge = codeStream;
    // Bytes 8 to 15 are SIZ's width and height, after SOC, the SIZ marker, Lsiz and Rsiz; each
    // becomes 0x7FF0F0F0.
    for (size_t i = 8; i < 16; ++i)
        huge[i] = i % 4 == 0 ? 0x7F : 0xF0;
    Bytes zeroWidth = codeStream;
    // Only the width field is zeroed; the height stays valid.
    std::fill(zeroWidth.begin() + 8, zeroWidth.begin() + 12, 0);
    struct Case {
        const char* what;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"not JPEG 2000", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty", Bytes{}},
        {"signature only", Bytes(codeStream.begin(), codeStream.begin() + 4)},
        {"2^31 x 2^31 from a few hundred bytes", huge},
        {"zero width", zeroWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = Load(c.file);
        EXPECT_TRUE(loaded->Aborting);
    }
}

TEST(J2000Read, EveryPrefixOfACodeStreamEndsCleanly) {
    TImageIO maker;
    maker.IOBitmap()->Assign(*Pattern(9, 5));
    for (const bool jp2 : {true, false}) {
        const Bytes file = Save(maker, jp2);
        // Every third prefix length is tried, and only prefixes under 60 bytes must abort, since
        // longer ones may hold enough header to decode partially.
        for (size_t length = 0; length < file.size(); length += 3) {
            auto loaded = Load(Bytes(file.begin(), file.begin() + ptrdiff_t(length)));
            // OpenJPEG decodes what a truncated code stream holds; the header must be there.
            if (length < 60) {
                EXPECT_TRUE(loaded->Aborting) << length;
            }
        }
    }
}

// The offset of the first segment with `marker` in the headers from `from` on, or 0.
size_t FindSegment(const Bytes& stream, size_t from, uint8_t marker) {
    // Each segment's length field excludes its two marker bytes, hence the step of 2 plus length;
    // the walk stops at SOD (0x93), where entropy data follows, or at any byte that is not 0xFF. A
    // result of 0 cannot be a match when from is 2 or more.
    for (size_t at = from; at + 4 <= stream.size() && stream[at] == 0xFF;) {
        if (stream[at + 1] == marker)
            return at;
        if (stream[at + 1] == 0x93)
            break;
        at += 2 + size_t(stream[at + 2] << 8 | stream[at + 3]);
    }
    return 0;
}

// The code stream with `segment` put into the first tile-part header, right after SOT,
// whose tile-part length grows to match.
Bytes WithTilePartSegment(const Bytes& stream, const Bytes& segment) {
    // The segment goes after SOT's 12 bytes: marker, Lsot, Isot, Psot and the two tile-part bytes.
    // Psot (bytes 6 to 9, big-endian) covers the whole tile-part, so it must grow or the following
    // data would be misread.
    const size_t sot = FindSegment(stream, 2, 0x90);
    Bytes out = stream;
    out.insert(out.begin() + ptrdiff_t(sot + 12), segment.begin(), segment.end());
    uint32_t length = uint32_t(out[sot + 6]) << 24 | out[sot + 7] << 16 | out[sot + 8] << 8 | out[sot + 9];
    length += uint32_t(segment.size());
    for (int i = 0; i < 4; ++i)
        out[sot + 6 + size_t(i)] = uint8_t(length >> (24 - 8 * i));
    return out;
}

// High-throughput code-blocks go to a decoder in the library that asserts on crafted
// data, ending the process; the reader refuses them wherever a COD or COC chooses them.
TEST(J2000Read, HighThroughputCodeBlocksAreRefusedWhereverChosen) {
    TImageIO maker;
    maker.IOBitmap()->Assign(*Pattern(24, 16));
    const Bytes plain = Save(maker, false);
    const size_t cod = FindSegment(plain, 2, 0x52);
    ASSERT_GT(cod, 0u);
    const Bytes codSegment(plain.begin() + ptrdiff_t(cod),
                           plain.begin() + ptrdiff_t(cod + 2 + (plain[cod + 2] << 8 | plain[cod + 3])));
    // Byte 12 is the code-block style byte, and its 0x40 bit is what selects high-throughput
    // blocks.
    const size_t style = 4 + 8;  // marker, length, Scod, SGcod, levels and block size
    Bytes mainHeader = plain;
    mainHeader[cod + style] |= 0x40;
    Bytes htCod = codSegment;
    htCod[style] |= 0x40;
    // COC for component 1: marker, length, Ccoc, Scoc, then COD's SPcod.
    Bytes htCoc = {0xFF, 0x53, 0, 0, 1, uint8_t(codSegment[4] & 1)};
    htCoc.insert(htCoc.end(), codSegment.begin() + 9, codSegment.end());
    // The length byte is set once the copied fields are in place; htCoc[9] is then its code-block
    // style.
    htCoc[3] = uint8_t(htCoc.size() - 2);
    htCoc[4 + 5] |= 0x40;
    // A tile-part that no tile-part length leads to, after the image's end marker.
    Bytes hidden = plain;
    // An SOT for tile 0 with Psot 0 and one tile-part, placed after EOC, carrying the HT COD and
    // closed by SOD.
    hidden.insert(hidden.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});
    hidden.insert(hidden.end(), htCod.begin(), htCod.end());
    hidden.insert(hidden.end(), {0xFF, 0x93});
    struct Case {
        const char* what;
        Bytes file;
        bool jp2;
    };
    const std::vector<Case> cases = {
        {"main header COD", mainHeader, false},
        {"tile-part COD", WithTilePartSegment(plain, htCod), false},
        {"tile-part COC", WithTilePartSegment(plain, htCoc), false},
        {"tile-part past the end marker", hidden, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream in(c.file.data(), c.file.size());
        std::string message;
        // The direct decode must return null and name HTJ2K, and TImageIO must abort on the same
        // bytes.
        EXPECT_EQ(DecodeJ2k(in, J2kFormat::CodeStream, false, {}, message), nullptr);
        EXPECT_NE(message.find("HTJ2K"), std::string::npos) << message;
        EXPECT_TRUE(Load(c.file)->Aborting);
    }
    // Inside a JP2 file's code stream box.
    TImageIO jp2Maker;
    jp2Maker.IOBitmap()->Assign(*Pattern(24, 16));
    Bytes jp2 = Save(jp2Maker, true);
    // The first four bytes of the code stream (SOC and the SIZ marker) locate the code stream
    // inside the JP2 box, and the COD search starts just after SOC.
    const auto soc = std::search(jp2.begin(), jp2.end(), plain.begin(), plain.begin() + 4);
    ASSERT_NE(soc, jp2.end());
    const size_t jp2Cod = FindSegment(jp2, size_t(soc - jp2.begin()) + 2, 0x52);
    ASSERT_GT(jp2Cod, 0u);
    jp2[jp2Cod + style] |= 0x40;
    EXPECT_TRUE(Load(jp2)->Aborting);

    // The same segments without the bit change nothing.
    const Bytes sameCod = WithTilePartSegment(plain, codSegment);
    auto loaded = Load(sameCod);
    ASSERT_FALSE(loaded->Aborting);
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_EQ(test::Samples(*loaded->IOBitmap(), channel), test::Samples(*maker.IOBitmap(), channel));
}

}  // namespace
}  // namespace morvane
