// The TIFF writer: the tags each layout gets, strips, the directory's form, insert and
// tags-only modes, failures. Pixels are checked by libtiff in tiff_libtiff_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff/tifftags.h"
#include "codecs/tiff/tiffwriter.h"
#include "compress/lzw.h"
#include "heappeak.h"
#include "ioframe.h"
#include "pixelfixtures.h"
#include "streams.h"
#include "tempdir.h"
#include "tiffbuilder.h"
#include "tiffprobe.h"

namespace morvane {
namespace {

using namespace tiff;
using test::TiffDirectory;
using test::TiffInspector;

// Copies the stream's whole buffer, from Data() for Size() bytes, into a string, so the result
// does not depend on where the stream's position was left.
std::string Bytes(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Data()), size_t(stream.Size()));
}

// The result of one write: the file's bytes, the page count that WriteTiffStream returned, and
// whether the writer raised the abort flag.
struct Written {
    std::string file;
    int pages = 0;
    bool aborted = false;
};

// Writes `bitmap` to a fresh memory stream in normal mode (the `false`), so nothing is read back
// first. `params` is passed by reference so that callers can check what the writer changed in the
// record. `bitmap` may be null; the tags-only tests use that.
Written Write(TImageBuffer* bitmap, TImageParams& params) {
    TMemoryStream stream;
    // The flag starts false, so if it reads true afterwards, the writer set it.
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    Written w;
    w.pages = WriteTiffStream(stream, false, bitmap, progress, params);
    w.aborted = aborting;
    w.file = Bytes(stream);
    return w;
}

// Every directory of every file written here: at an even offset, entries ascending.
void ExpectWellFormed(const TiffInspector& tiff) {
    // An ASSERT inside a void helper returns only from the helper. A file without a little-endian
    // header skips the directory checks, but the calling test still fails.
    ASSERT_TRUE(tiff.IsLittleEndianTiff());
    for (const TiffDirectory& dir : tiff.Pages()) {
        EXPECT_EQ(dir.Offset % 2, 0u);
        // A strict less-than also catches a tag that is written twice.
        for (size_t i = 1; i < dir.Entries.size(); ++i)
            EXPECT_LT(dir.Entries[i - 1].Tag, dir.Entries[i].Tag);
        for (const auto& e : dir.Entries) {
            // Only values stored out of line have an offset. Inline values sit in the entry's
            // 4-byte field and can have any bytes.
            if (!e.Inline()) {
                EXPECT_EQ(e.ValueField % 2, 0u) << "tag " << e.Tag;
            }
            // If an entry has a count but the inspector read no bytes for it, its value lies past
            // the end of the file.
            EXPECT_FALSE(e.Raw.empty() && e.Count) << "tag " << e.Tag << " outside the file";
        }
    }
}

// A colourful 24-bit image: no two neighbours alike.
std::unique_ptr<TImageBuffer> Photo(int width, int height) {
    // Each channel c is offset by 85 × c, so red, green and blue differ at every pixel. The `&
    // 0xFF` keeps each sample within a byte.
    return test::MakeImage(width, height, pf24RGB,
                           [](int x, int y, int c) { return (x * 37 + y * 11 + c * 85) & 0xFF; });
}

// The generator's value changes every 3 columns and on every row, so the 1-bit image has short
// runs of equal pixels.
std::unique_ptr<TImageBuffer> TwoColourBits(int width, int height) {
    return test::MakeImage(width, height, pf1g, [](int x, int y, int) { return (x / 3 + y) % 4; });
}

// Selects the buffer that a layout case starts from. Buffers with different pixel formats push the
// writer into different layouts.
enum class Source { Photo, PhotoWithAlpha, Bits, Grey, Cmyk, Rgb48, Grey16 };

// Every source is 33 × 7. The layout test can therefore check the width and length tags without a
// per-case value. At 1 bit per pixel, a 33-pixel row does not end on a byte boundary.
std::unique_ptr<TImageBuffer> MakeSource(Source s) {
    switch (s) {
        case Source::Photo:
            return Photo(33, 7);
        case Source::PhotoWithAlpha: {
            auto b = Photo(33, 7);
            // Changes one alpha value. The PhotoWithAlpha rows expect a fourth sample marked as
            // unassociated alpha; plain Photo rows expect three samples.
            b->Alpha()->SetPixel8(3, 2, 128);
            return b;
        }
        case Source::Bits:
            return TwoColourBits(33, 7);
        case Source::Grey:
            return test::MakeImage(33, 7, pf8g, [](int x, int y, int) { return x * 7 + y; });
        case Source::Cmyk:
            return test::MakeImage(33, 7, pfCMYK, [](int x, int, int c) { return x * 5 + c; });
        case Source::Rgb48:
            return test::MakeImage(33, 7, pfRGB48, [](int x, int, int c) { return x * 1000 + c; });
        case Source::Grey16:
            return test::MakeImage(33, 7, pfGray16, [](int x, int y, int) { return x * 999 + y; });
    }
    // Reached only for a value outside the enumeration.
    return nullptr;
}

// The first fields form the request that goes into TImageParams. The remaining fields describe the
// one directory that must come out. compressionTag and photometricTag are the numbers as they are
// stored in the file.
struct LayoutCase {
    const char* name;
    Source source;
    int bits, samples;
    uint8_t photometric, compression;
    // expected
    uint16_t compressionTag, photometricTag;
    // One BitsPerSample value per sample that is written, alpha and K included.
    std::vector<uint64_t> bitsPerSample;
    int samplesPerPixel;
    int predictor;     // -1: no tag
    int extraSamples;  // -1: no tag
    // The number of ColorMap values, which is three times two to the power of the bits. 8 bits
    // give 3 × 256 = 768, 4 bits give 48, 2 bits give 12, and 0 means there is no map.
    int colorMapValues;
    // Compared with params.TiffCompression after the write. The palette fallbacks reset it to 0,
    // but a CCITT request on colour keeps tcCcitt1D.
    uint8_t recordCompression;  // what the record says afterwards
};

// Several rows record where the writer overrides the request. A colour buffer asked for 1 sample
// becomes a palette, and a JPEG request in that case becomes uncompressed. A 48-bit buffer keeps
// 16-bit samples even though 8 bits were asked for. JPEG writes photometric 6 and drops alpha. Fax
// output writes photometric 0. A WhiteIsZero grey request comes out as 1. A CMYK buffer comes out
// separated with four samples.
const LayoutCase kLayouts[] = {
    {"Rgb", Source::Photo, 8, 3, tpRgb, tcUncompressed, 1, 2, {8, 8, 8}, 3, -1, -1, 0, 0},
    {"RgbWithAlpha",
     Source::PhotoWithAlpha,
     8,
     3,
     tpRgb,
     tcPackBits,
     32773,
     2,
     {8, 8, 8, 8},
     4,
     -1,
     kExtraSampleUnassociatedAlpha,
     0,
     tcPackBits},
    {"RgbWithAlphaDeflate",
     Source::PhotoWithAlpha,
     8,
     3,
     tpRgb,
     tcDeflate,
     32946,
     2,
     {8, 8, 8, 8},
     4,
     -1,
     kExtraSampleUnassociatedAlpha,
     0,
     tcDeflate},
    // LZW: the predictor only for three 8-bit colour samples.
    {"RgbLzw", Source::Photo, 8, 3, tpRgb, tcLzw, 5, 2, {8, 8, 8}, 3, 2, -1, 0, tcLzw},
    {"RgbWithAlphaLzw",
     Source::PhotoWithAlpha,
     8,
     3,
     tpRgb,
     tcLzw,
     5,
     2,
     {8, 8, 8, 8},
     4,
     -1,
     kExtraSampleUnassociatedAlpha,
     0,
     tcLzw},
    {"Grey8Lzw", Source::Grey, 8, 1, tpBlackIsZero, tcLzw, 5, 1, {8}, 1, -1, -1, 0, tcLzw},
    {"Rgb48Lzw", Source::Rgb48, 8, 3, tpRgb, tcLzw, 5, 2, {16, 16, 16}, 3, -1, -1, 0, tcLzw},
    {"BitsLzw", Source::Bits, 1, 1, tpRgb, tcLzw, 5, 1, {1}, 1, -1, -1, 0, tcLzw},
    {"RgbWithAlphaJpegDropsIt",
     Source::PhotoWithAlpha,
     8,
     3,
     tpRgb,
     tcJpeg,
     7,
     6,
     {8, 8, 8},
     3,
     -1,
     -1,
     0,
     tcJpeg},
    {"BitsG4", Source::Bits, 1, 1, tpRgb, tcG4Fax, 4, 0, {1}, 1, -1, -1, 0, tcG4Fax},
    {"BitsUncompressedBlackIsZero",
     Source::Bits,
     1,
     1,
     tpPalette,
     tcUncompressed,
     1,
     1,
     {1},
     1,
     -1,
     -1,
     0,
     0},
    {"PhotoAsBitsTwoColourMap",
     Source::Photo,
     1,
     1,
     tpRgb,
     tcG3Fax2D,
     3,
     0,
     {1},
     1,
     -1,
     -1,
     0,
     tcG3Fax2D},
    {"RgbWithCcittIsUncompressedRgb",
     Source::Photo,
     8,
     3,
     tpRgb,
     tcCcitt1D,
     1,
     2,
     {8, 8, 8},
     3,
     -1,
     -1,
     0,
     tcCcitt1D},
    {"PaletteRequestWithJpegIsUncompressedPalette",
     Source::Photo,
     8,
     1,
     tpRgb,
     tcJpeg,
     1,
     3,
     {8},
     1,
     -1,
     -1,
     768,
     0},
    {"Palette4BitsPackBits",
     Source::Photo,
     4,
     1,
     tpPalette,
     tcPackBits,
     32773,
     3,
     {4},
     1,
     -1,
     -1,
     48,
     tcPackBits},
    {"Palette2BitsDeflate",
     Source::Photo,
     2,
     1,
     tpPalette,
     tcDeflate,
     32946,
     3,
     {2},
     1,
     -1,
     -1,
     12,
     tcDeflate},
    {"Palette16BitsBecomes8",
     Source::Photo,
     16,
     1,
     tpPalette,
     tcUncompressed,
     1,
     3,
     {8},
     1,
     -1,
     -1,
     768,
     0},
    {"Grey8", Source::Grey, 8, 1, tpWhiteIsZero, tcUncompressed, 1, 1, {8}, 1, -1, -1, 0, 0},
    {"Grey4FromGreyBuffer",
     Source::Grey,
     4,
     1,
     tpBlackIsZero,
     tcUncompressed,
     1,
     1,
     {4},
     1,
     -1,
     -1,
     0,
     0},
    {"Grey16", Source::Grey16, 16, 1, tpBlackIsZero, tcUncompressed, 1, 1, {16}, 1, -1, -1, 0, 0},
    {"GreyBufferAsRgb",
     Source::Grey,
     8,
     3,
     tpBlackIsZero,
     tcUncompressed,
     1,
     2,
     {8, 8, 8},
     3,
     -1,
     -1,
     0,
     0},
    {"CmykBuffer", Source::Cmyk, 8, 3, tpRgb, tcUncompressed, 1, 5, {8, 8, 8, 8}, 4, -1, -1, 0, 0},
    {"RgbAsCmyk",
     Source::Photo,
     8,
     3,
     tpSeparated,
     tcPackBits,
     32773,
     5,
     {8, 8, 8, 8},
     4,
     -1,
     -1,
     0,
     tcPackBits},
    {"RgbAsCieLab",
     Source::Photo,
     8,
     3,
     tpCieLab,
     tcUncompressed,
     1,
     8,
     {8, 8, 8},
     3,
     -1,
     -1,
     0,
     0},
    {"Rgb48", Source::Rgb48, 8, 3, tpRgb, tcUncompressed, 1, 2, {16, 16, 16}, 3, -1, -1, 0, 0},
    {"YCbCrWithoutJpegIsRgb",
     Source::Photo,
     8,
     3,
     tpYCbCr,
     tcUncompressed,
     1,
     2,
     {8, 8, 8},
     3,
     -1,
     -1,
     0,
     0},
    {"JpegYCbCr", Source::Photo, 8, 3, tpRgb, tcJpeg, 7, 6, {8, 8, 8}, 3, -1, -1, 0, tcJpeg},
    {"OldJpeg", Source::Photo, 8, 3, tpRgb, tcOldJpeg, 6, 6, {8, 8, 8}, 3, -1, -1, 0, tcOldJpeg},
};

// A parameterised fixture: each kLayouts row runs WritesTheTagsOfItsLayout once.
class TiffLayout : public testing::TestWithParam<LayoutCase> {};

// Writes the row's request and checks that the file holds exactly one well-formed directory with
// the expected tags.
TEST_P(TiffLayout, WritesTheTagsOfItsLayout) {
    const LayoutCase& c = GetParam();
    auto bitmap = MakeSource(c.source);
    TImageParams params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    params.TiffPhotometric = c.photometric;
    params.TiffCompression = c.compression;
    const Written w = Write(bitmap.get(), params);
    ASSERT_FALSE(w.aborted);
    EXPECT_EQ(w.pages, 1);
    TiffInspector tiff(w.file);
    ExpectWellFormed(tiff);
    const auto pages = tiff.Pages();
    ASSERT_EQ(pages.size(), 1u);
    const TiffDirectory& d = pages[0];
    EXPECT_EQ(d.Value(kTagCompression), c.compressionTag);
    EXPECT_EQ(d.Value(kTagPhotometric), c.photometricTag);
    EXPECT_EQ(d.Values(kTagBitsPerSample), c.bitsPerSample);
    // BitsPerSample is written as SHORTs of 2 bytes each, and the entry's value field holds 4
    // bytes. One or two values fit inline; three values take 6 bytes and go to the data area.
    EXPECT_EQ(d.Find(kTagBitsPerSample)->Inline(), c.bitsPerSample.size() < 3);
    EXPECT_EQ(d.Value(kTagSamplesPerPixel), c.samplesPerPixel);
    // A -1 in the row means the tag must be absent. Value reports a missing tag as -1, and the
    // fax-tag checks below rely on the same convention.
    EXPECT_EQ(d.Value(kTagPredictor), c.predictor);
    EXPECT_EQ(d.Value(kTagExtraSamples), c.extraSamples);
    EXPECT_EQ(d.Values(kTagColorMap).size(), size_t(c.colorMapValues));
    EXPECT_EQ(d.Value(kTagImageWidth), 33);
    EXPECT_EQ(d.Value(kTagImageLength), 7);
    // Tags written regardless of layout. ResolutionUnit 2 is inches, and 300/1 is the resolution
    // the record holds when no DPI was set.
    EXPECT_EQ(d.Value(kTagNewSubfileType), 0);
    EXPECT_EQ(d.Value(kTagResolutionUnit), 2);
    EXPECT_EQ(d.Values(kTagXResolution), (std::vector<uint64_t>{300, 1}));
    // The writer updates the caller's record, so the compression it settled on stays visible after
    // the call.
    EXPECT_EQ(params.TiffCompression, c.recordCompression);
    // CCITT output carries its fax tags, and no other does.
    const bool ccitt = c.compressionTag >= 2 && c.compressionTag <= 4;
    EXPECT_EQ(d.Value(kTagFillOrder), ccitt ? 1 : -1);
    EXPECT_EQ(d.Value(kTagPlanarConfig), ccitt ? 1 : -1);
    EXPECT_EQ(d.Value(kTagCleanFaxData), ccitt ? 0 : -1);
    const bool fax = c.compressionTag == 3 || c.compressionTag == 4;
    // Both fax compressions get both option tags. T4Options is 1 only when Group 3 2-D coding was
    // requested; otherwise both option tags are 0.
    EXPECT_EQ(d.Value(kTagT4Options), fax ? (c.compression == tcG3Fax2D ? 1 : 0) : -1);
    EXPECT_EQ(d.Value(kTagT6Options), fax ? 0 : -1);
    // Old-style JPEG: the interchange stream and its scan as the strip.
    if (c.compressionTag == 6) {
        const int64_t start = d.Value(kTagJpegInterchangeFormat);
        const int64_t length = d.Value(kTagJpegInterchangeFormatLength);
        ASSERT_GT(start, 0);
        EXPECT_EQ(w.file.substr(size_t(start), 2), "\xFF\xD8");
        EXPECT_EQ(w.file.substr(size_t(d.Value(kTagStripOffsets)), 2), "\xFF\xDA");
        EXPECT_EQ(d.Value(kTagStripOffsets) + d.Value(kTagStripByteCounts), start + length);
        EXPECT_EQ(d.Value(kTagJpegProc), 1);
        EXPECT_EQ(d.Values(kTagYCbCrSubSampling), (std::vector<uint64_t>{2, 2}));
    }
}

// Each row's name becomes the test's name, so names must stay unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffLayout, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer sizes strips by bytes, not by a fixed row count. At 3000 bytes per row, 200 rows make
// 600000 bytes.
TEST(TiffWriter, StripsHoldAboutHalfAMegabyteOfRows) {
    // Rows of 3000 bytes: 1000 rows make 5 strips of 200, 1001 rows one more of 1 row.
    for (int height : {1000, 1001}) {
        SCOPED_TRACE(height);
        auto bitmap = test::MakeSolid(1000, height, {1, 2, 3});
        // Checks that a 1000-pixel RGB row takes exactly 1000 × 3 bytes with no padding, which the
        // counts below depend on.
        ASSERT_EQ(bitmap->RowLen(), 3000);
        TImageParams params;
        // With the default record, strip byte counts equal the raw row bytes, so the strips are
        // stored uncompressed.
        const Written w = Write(bitmap.get(), params);
        TiffInspector tiff(w.file);
        const auto d = tiff.Pages().at(0);
        EXPECT_EQ(d.Value(kTagRowsPerStrip), 200);
        const auto counts = d.Values(kTagStripByteCounts);
        ASSERT_EQ(counts.size(), height == 1000 ? 5u : 6u);
        EXPECT_EQ(counts.front(), 200u * 3000);
        EXPECT_EQ(counts.back(), height == 1000 ? 200u * 3000 : 3000u);
        // All strips together hold every row exactly once: 1001 × 3000 bytes in the longer case.
        EXPECT_EQ(tiff.StripData(d).size(), size_t(height) * 3000);
    }
}

// The coder below shows how the writer drives it. The result "rrrrrrre" for a 7-row image means
// one call per row with data, then one call with null data to finish, all in a single strip.
TEST(TiffWriter, LzwStripsGoThroughTheRecordsCoderOrFallBackToUncompressed) {
    // A coder that writes one byte per call: a strip of 7 rows makes 8 bytes.
    const TiffLzwCompressFunc counting = [](const uint8_t* data, size_t, TStream& stream,
                                            std::unique_ptr<LzwEncoder>& state) {
        // The coder's state lives in the caller's unique_ptr between calls. It is created on the
        // first call and released on the closing call with null data.
        if (!state)
            state = std::make_unique<LzwEncoder>(kTiffLzwRules);
        const uint8_t mark = data ? 'r' : 'e';
        if (!data)
            state.reset();
        // The write's result is the coder's return value, so a failed write reaches the writer as
        // a failed coder call.
        return stream.WriteExact(&mark, 1);
    };
    auto bitmap = Photo(33, 7);
    TImageParams params;
    params.TiffCompression = tcLzw;
    params.TiffLzwCompress = counting;
    Written w = Write(bitmap.get(), params);
    TiffInspector tiff(w.file);
    auto d = tiff.Pages().at(0);
    EXPECT_EQ(d.Value(kTagCompression), 5);
    EXPECT_EQ(tiff.StripData(d), "rrrrrrre");

    // No coder in the record nor in the process: uncompressed, without predictor.
    const TiffLzwCompressFunc saved = DefaultTiffLzwCompress;
    DefaultTiffLzwCompress = nullptr;
    params.TiffLzwCompress = nullptr;
    w = Write(bitmap.get(), params);
    DefaultTiffLzwCompress = saved;
    TiffInspector plain(w.file);
    d = plain.Pages().at(0);
    EXPECT_EQ(d.Value(kTagCompression), 1);
    EXPECT_EQ(d.Value(kTagPredictor), -1);
    // 33 × 7 × 3 = 693 bytes: the raw RGB rows without a predictor.
    EXPECT_EQ(plain.StripData(d).size(), 33u * 7 * 3);
    // The uncompressed fallback applies only to this file. The record still asks for LZW.
    EXPECT_EQ(params.TiffCompression, tcLzw);
}

// The writer stores ASCII without the trailing NUL when the text fills the 4-byte field exactly.
// "abcd" counts 4 and is inline; "abcde" needs 5 + 1 = 6 bytes and goes out of line with its NUL.
TEST(TiffWriter, ShortTextSitsInTheEntryWithoutItsNul) {
    struct Case {
        std::string text;
        uint32_t count;
        bool inlined;
    };
    for (const Case& c : {Case{"abcd", 4, true}, Case{"abcde", 6, false}, Case{"a", 1, true}}) {
        auto bitmap = Photo(4, 4);
        TImageParams params;
        params.TiffImageDescription = c.text;
        // A second text tag, one character longer, checks that inline and out-of-line text can sit
        // in the same directory.
        params.TiffDocumentName = c.text + "!";
        const Written w = Write(bitmap.get(), params);
        TiffInspector tiff(w.file);
        ExpectWellFormed(tiff);
        const auto d = tiff.Pages().at(0);
        const auto* e = d.Find(kTagImageDescription);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Type, kAscii);
        EXPECT_EQ(e->Count, c.count);
        EXPECT_EQ(e->Inline(), c.inlined);
        EXPECT_EQ(e->Text(), c.text);
        EXPECT_EQ(d.Find(kTagDocumentName)->Text(), c.text + "!");
    }
}

// Each tag in the list is absent from a default record. It appears only after the matching field
// is set.
TEST(TiffWriter, OptionalTagsAppearWhenTheRecordHoldsThem) {
    auto bitmap = Photo(4, 4);
    TImageParams params;
    const Written plain = Write(bitmap.get(), params);
    const auto bare = TiffInspector(plain.file).Pages().at(0);
    for (uint16_t tag : {kTagDocumentName, kTagImageDescription, kTagPageName, kTagXPosition,
                         kTagYPosition, kTagPageNumber, kTagXmp, kTagIptc, kTagIccProfile}) {
        EXPECT_FALSE(bare.Has(tag)) << tag;
    }
    params.TiffPageName = "page";
    params.TiffXPos = 3;
    // A zero Y position counts as unset and writes no tag. X = 3 is written as the rational
    // 30000/10000.
    params.TiffYPos = 0;
    params.TiffPageNumber = 2;
    params.XmpText = "<x:xmpmeta/>";
    params.IptcList.Add(2, 5, std::string("Title"));
    // The ICC profile's 130 bytes must come back unchanged in the entry's raw data.
    params.IccProfile = std::vector<uint8_t>(130, 7);
    // Different X and Y values show that each resolution tag takes its own DPI field.
    params.DpiX = 72;
    params.DpiY = 96;
    const Written w = Write(bitmap.get(), params);
    TiffInspector tiff(w.file);
    ExpectWellFormed(tiff);
    const auto d = tiff.Pages().at(0);
    EXPECT_EQ(d.Find(kTagPageName)->Text(), "page");
    EXPECT_EQ(d.Values(kTagXPosition), (std::vector<uint64_t>{30000, 10000}));
    EXPECT_FALSE(d.Has(kTagYPosition));
    EXPECT_EQ(d.Values(kTagPageNumber), (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(d.Find(kTagXmp)->Text(), "<x:xmpmeta/>");
    EXPECT_EQ(d.Find(kTagXmp)->Type, kByte);
    // IPTC: 0x1C 2 5, length 5, "Title" = 10 bytes, counted in LONGs (3).
    EXPECT_EQ(d.Find(kTagIptc)->Type, kLong);
    EXPECT_EQ(d.Find(kTagIptc)->Count, 3u);
    EXPECT_EQ(d.Find(kTagIptc)->Raw[0], 0x1C);
    EXPECT_EQ(d.Find(kTagIccProfile)->Raw, std::vector<uint8_t>(130, 7));
    EXPECT_EQ(d.Values(kTagXResolution), (std::vector<uint64_t>{72, 1}));
    EXPECT_EQ(d.Values(kTagYResolution), (std::vector<uint64_t>{96, 1}));
}

// A 16-bit, 1-sample request on a colour buffer with JPEG settles as an 8-bit uncompressed
// palette. The writer writes those choices back into the caller's record.
TEST(TiffWriter, RecordKeepsTheLayoutItSettledForPaletteAndGrey) {
    auto bitmap = Photo(8, 8);
    TImageParams params;
    params.BitsPerSample = 16;
    params.SamplesPerPixel = 1;
    params.TiffCompression = tcJpeg;
    Write(bitmap.get(), params);
    EXPECT_EQ(params.TiffCompression, tcUncompressed);
    EXPECT_EQ(params.TiffPhotometric, tpPalette);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    // The CCITT fallback is the page's alone: the record keeps asking for CCITT.
    TImageParams ccitt;
    ccitt.TiffCompression = tcG4Fax;
    Write(bitmap.get(), ccitt);
    EXPECT_EQ(ccitt.TiffCompression, tcG4Fax);
}

// --- insert mode ---

// A file of pages whose widths say which they are.
std::string PagesFile(const std::vector<int>& widths) {
    // Builds a multi-page file. The first call writes a new file; each later call runs in insert
    // mode with index i, which equals the number of pages so far, so the page is appended. Each
    // call returns the new page count.
    TMemoryStream stream;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    for (size_t i = 0; i < widths.size(); ++i) {
        auto bitmap = Photo(widths[i], 2);
        TImageParams params;
        params.TiffImageIndex = int(i);
        // The writer is always handed the stream at position 0, where the header it reads in
        // insert mode begins.
        stream.Seek(0);
        EXPECT_EQ(WriteTiffStream(stream, i > 0, bitmap.get(), progress, params), int(i) + 1);
    }
    EXPECT_FALSE(aborting);
    return Bytes(stream);
}

// Lists the ImageWidth of each directory in chain order. PagesFile gives each page its own width,
// so this list shows the page order.
std::vector<int64_t> PageWidths(const std::string& file) {
    std::vector<int64_t> widths;
    for (const auto& d : TiffInspector(file).Pages())
        widths.push_back(d.Value(kTagImageWidth));
    return widths;
}

// Index 0 to 3 puts the new page before the existing page at that index, or at the end. Index 7 is
// past the last page and also appends. Every case reports 4 pages.
TEST(TiffWriter, InsertModePutsThePageAtItsIndexOrAtTheEnd) {
    const std::string three = PagesFile({1, 2, 3});
    ASSERT_EQ(PageWidths(three), (std::vector<int64_t>{1, 2, 3}));
    struct Case {
        int index;
        std::vector<int64_t> widths;
    };
    for (const Case& c : {Case{0, {9, 1, 2, 3}}, Case{1, {1, 9, 2, 3}}, Case{2, {1, 2, 9, 3}},
                          Case{3, {1, 2, 3, 9}}, Case{7, {1, 2, 3, 9}}}) {
        SCOPED_TRACE(c.index);
        TMemoryStream stream;
        // After filling the stream, its position is moved back to the header so the writer reads
        // the existing file from its start.
        stream.Write(three.data(), three.size());
        stream.Seek(0);
        auto bitmap = Photo(9, 2);
        TImageParams params;
        params.TiffImageIndex = c.index;
        std::atomic<bool> aborting{false};
        TProgressRec progress;
        progress.Aborting = &aborting;
        EXPECT_EQ(WriteTiffStream(stream, true, bitmap.get(), progress, params), 4);
        EXPECT_FALSE(aborting);
        const std::string file = Bytes(stream);
        EXPECT_EQ(file.substr(0, three.size() - 0).size(), three.size());
        ExpectWellFormed(TiffInspector(file));
        EXPECT_EQ(PageWidths(file), c.widths);
    }
}

// Three inputs are refused: a big-endian header, a little-endian header with version 43 (BigTIFF),
// and a single byte that is too short for a header. Each must return 0, raise abort and leave the
// bytes unchanged.
TEST(TiffWriter, InsertModeRefusesWhatIsNotALittleEndianTiff) {
    const std::string bigEndian("MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 14);
    for (const std::string& before : {bigEndian, std::string("II\x2B\0", 4), std::string("I")}) {
        TMemoryStream stream;
        stream.Write(before.data(), before.size());
        stream.Seek(0);
        auto bitmap = Photo(2, 2);
        TImageParams params;
        std::atomic<bool> aborting{false};
        TProgressRec progress;
        progress.Aborting = &aborting;
        EXPECT_EQ(WriteTiffStream(stream, true, bitmap.get(), progress, params), 0);
        EXPECT_TRUE(aborting);
        EXPECT_EQ(Bytes(stream), before);
    }
}

TEST(TiffWriter, InsertModeStopsAtADirectoryChainThatLoops) {
    std::string file = PagesFile({1, 2});
    // Point the second page's link back at the first page.
    TiffInspector tiff(file);
    const auto pages = tiff.Pages();
    // The link to the next directory follows the 2-byte entry count and the 12-byte entries. File
    // bytes 4 to 7 hold the header's offset of the first directory, so copying them makes page two
    // point back to page one.
    const size_t link = pages[1].Offset + 2 + 12 * pages[1].Entries.size();
    std::memcpy(&file[link], &file[4], 4);
    TMemoryStream stream;
    stream.Write(file.data(), file.size());
    stream.Seek(0);
    auto bitmap = Photo(2, 2);
    TImageParams params;
    // An index past the page count makes the writer walk to the end of the chain, and this chain
    // has no end.
    params.TiffImageIndex = 5;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    EXPECT_EQ(WriteTiffStream(stream, true, bitmap.get(), progress, params), 0);
    EXPECT_TRUE(aborting);
}

// Crafted directories overlap, one every 6 bytes. A chain of more directories than the
// file could hold side by side has no end to append to, and is refused in little memory.
TEST(TiffWriter, InsertModeRefusesAChainLongerThanTheFileCanHold) {
    constexpr size_t kSize = 1 << 20;
    // The directory count is the number of 6-byte steps from offset 8 at which an 18-byte span
    // still fits in 1 MiB: (1048576 − 26) / 6 + 1 = 174759. That is about three times the 58253
    // spans that fit side by side.
    const std::vector<uint8_t> file = test::OverlappingChain(kSize, (kSize - 8 - 18) / 6 + 1, {});
    TMemoryStream stream;
    stream.Write(file.data(), file.size());
    stream.Seek(0);
    auto bitmap = Photo(2, 2);
    TImageParams params;
    params.TiffImageIndex = -1;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    int pages = -1;
    // PeakHeapDuring may give no measurement. In that case only the result, the abort and the
    // unchanged size are checked.
    const auto peak =
        test::PeakHeapDuring([&] { pages = WriteTiffStream(stream, true, bitmap.get(), progress, params); });
    EXPECT_EQ(pages, 0);
    EXPECT_TRUE(aborting);
    // The stream keeps its original size, so nothing was appended before the refusal.
    EXPECT_EQ(stream.Size(), int64_t(file.size()));
    if (peak) {
        EXPECT_LT(*peak, 64u << 10);
    }
}

// --- tags-only mode and the EXIF set ---

TEST(TiffWriter, TagsOnlyModeWritesThePlainSet) {
    // A null bitmap writes a directory of tags only. With a description and a DPI set, the
    // directory holds just 270, 282, 283 and 296: the description, both resolutions and the unit.
    TImageParams params;
    params.TiffImageDescription = "A description";
    params.DpiX = 200;
    const Written w = Write(nullptr, params);
    ASSERT_FALSE(w.aborted);
    TiffInspector tiff(w.file);
    ExpectWellFormed(tiff);
    const auto d = tiff.Pages().at(0);
    std::vector<uint16_t> tags;
    for (const auto& e : d.Entries)
        tags.push_back(e.Tag);
    EXPECT_EQ(tags, (std::vector<uint16_t>{270, 282, 283, 296}));
    EXPECT_EQ(d.Values(kTagXResolution), (std::vector<uint64_t>{200, 1}));
}

// EXIF text keeps its NUL, so "Cam" counts 4. The X resolution 72.9 is written as 72/1. XPTitle is
// written as UTF-16 little-endian with a zero terminator. ExposureTime 1/125 becomes 8000/1000000.
// The bias −0.7 becomes a signed −700000/1000000. UserComment gets an 8-byte character-code prefix
// before "hello", 13 bytes in all, and Text() stops at that prefix's NUL. ExifVersion "0220"
// appears even though it was never set.
TEST(TiffWriter, ExifSetGoesIntoItsThreeDirectories) {
    TImageParams params;
    params.HasExif = true;
    params.EXIF_Make = "Maker";
    params.EXIF_Model = "Cam";
    params.EXIF_XResolution = 72.9;
    params.EXIF_YResolution = 72;
    params.EXIF_Orientation = 6;
    params.EXIF_XPTitle = u"Tï";
    params.EXIF_ExposureTime = 1.0 / 125;
    params.EXIF_ExposureBiasValue = -0.7;
    params.EXIF_ISOSpeedRatings = {200};
    params.EXIF_UserComment = "hello";
    params.EXIF_WhiteBalance = 1;
    params.EXIF_FileSource = 3;
    params.EXIF_MakerNote.push_back({1, kShort, 1, {5, 0}});
    params.EXIF_MakerNote.push_back({2, kAscii, 6, {'L', 'o', 'n', 'g', '!', 0}});
    params.EXIF_MakerNote.push_back({3, kUndefined, 2000, std::vector<uint8_t>(2000, 1)});
    params.EXIF_MakerNote.push_back({4, kIfdType, 1, {0x40, 0, 0, 0}});  // a sub-directory's offset
    params.GPS_VersionID = {2, 2, 0, 0};
    params.GPS_LatitudeRef = "N";
    params.GPS_Latitude = {48, 51, 29.5};
    const Written w = Write(nullptr, params);
    ASSERT_FALSE(w.aborted);
    TiffInspector tiff(w.file);
    ExpectWellFormed(tiff);
    const auto main = tiff.Pages().at(0);
    EXPECT_EQ(main.Find(kTagMake)->Text(), "Maker");
    EXPECT_EQ(main.Find(kTagModel)->Count, 4u);  // EXIF text keeps its NUL, short or not
    EXPECT_EQ(main.Value(kTagOrientation), 6);
    EXPECT_EQ(main.Values(kTagXResolution), (std::vector<uint64_t>{72, 1}));
    EXPECT_FALSE(main.Has(kTagWhitePoint));
    EXPECT_EQ(main.Find(kTagXPTitle)->Raw, (std::vector<uint8_t>{'T', 0, 0xEF, 0, 0, 0}));
    const auto exif = tiff.Directory(uint32_t(main.Value(kTagExifIfd)));
    ExpectWellFormed(tiff);
    EXPECT_EQ(exif.Values(kTagExposureTime), (std::vector<uint64_t>{8000, 1000000}));
    EXPECT_EQ(exif.Find(kTagExposureBiasValue)->Type, kSRational);
    // Values returns unsigned numbers, so the signed numerator is read by casting back to 32 bits.
    EXPECT_EQ(int32_t(exif.Values(kTagExposureBiasValue)[0]), -700000);
    EXPECT_EQ(exif.Values(kTagISOSpeedRatings), (std::vector<uint64_t>{200}));
    EXPECT_EQ(exif.Find(kTagExifVersion)->Text(), "0220");
    EXPECT_EQ(exif.Find(kTagUserComment)->Text(), "ASCII");
    EXPECT_EQ(exif.Find(kTagUserComment)->Count, 13u);
    EXPECT_EQ(exif.Value(kTagWhiteBalance), 1);
    EXPECT_FALSE(exif.Has(kTagExposureMode));
    EXPECT_EQ(exif.Find(kTagFileSource)->Type, kUndefined);
    EXPECT_EQ(exif.Value(kTagFileSource), 3);
    for (size_t i = 1; i < exif.Entries.size(); ++i)
        EXPECT_LT(exif.Entries[i - 1].Tag, exif.Entries[i].Tag);
    // The maker note: its own directory, the large entry and the sub-directory's offset
    // left out, the long value re-based to where the copy put it.
    const auto* note = exif.Find(kTagMakerNote);
    ASSERT_NE(note, nullptr);
    // The maker note's value offset is where its directory starts. A Next of 0 shows that the
    // copied directory ends its own chain.
    const auto noteDir = tiff.Directory(note->ValueField);
    ASSERT_EQ(noteDir.Entries.size(), 2u);
    EXPECT_EQ(noteDir.Value(1), 5);
    EXPECT_EQ(noteDir.Find(2)->Text(), "Long!");
    EXPECT_EQ(noteDir.Next, 0u);
    const auto gps = tiff.Directory(uint32_t(main.Value(kTagGpsIfd)));
    EXPECT_EQ(gps.Values(kTagGPSVersionID), (std::vector<uint64_t>{2, 2, 0, 0}));
    EXPECT_EQ(gps.Find(kTagGPSLatitudeRef)->Text(), "N");
    // GPS degrees, minutes and seconds are each written over a denominator of 1000000, so 29.5
    // becomes 29500000.
    EXPECT_EQ(gps.Values(kTagGPSLatitude),
              (std::vector<uint64_t>{48000000, 1000000, 51000000, 1000000, 29500000, 1000000}));
    EXPECT_FALSE(gps.Has(kTagGPSAltitude));
}

// The GPS directory is written only when a GPS version is set; a latitude alone is not enough. The
// EXIF directory still appears because HasExif is true.
TEST(TiffWriter, NoGpsDirectoryWithoutAGpsVersion) {
    TImageParams params;
    params.HasExif = true;
    params.GPS_Latitude = {1, 2, 3};
    const auto main = TiffInspector(Write(nullptr, params).file).Pages().at(0);
    EXPECT_TRUE(main.Has(kTagExifIfd));
    EXPECT_FALSE(main.Has(kTagGpsIfd));
}

// --- failures ---

// Stores the first `limit` bytes, then stores nothing.
class ShortStream : public TMemoryStream {
  public:
    // `m_limit` is the total number of bytes the stream will ever hold.
    explicit ShortStream(size_t limit) : m_limit(limit) {}
    // Stores only what fits below the limit and returns the shorter count, so the writer sees a
    // short write, as on a full disk.
    size_t Write(const void* buffer, size_t count) override {
        const size_t room = Position() >= int64_t(m_limit) ? 0 : m_limit - size_t(Position());
        return TMemoryStream::Write(buffer, std::min(count, room));
    }

  private:
    size_t m_limit;
};

TEST(TiffWriter, AShortWriteAbortsWithoutDirectoryOrHeader) {
    auto bitmap = Photo(300, 300);  // more than the output's buffer
    // 0 bytes fail at once, 8 bytes hold a header's worth, and 100000 bytes cut into the 300 × 300
    // × 3 = 270000 pixel bytes. A leftover "II*" would mean a header was stored despite the
    // failure.
    for (size_t limit : {size_t(0), size_t(8), size_t(100000)}) {
        SCOPED_TRACE(limit);
        ShortStream stream(limit);
        TImageParams params;
        std::atomic<bool> aborting{false};
        TProgressRec progress;
        progress.Aborting = &aborting;
        EXPECT_EQ(WriteTiffStream(stream, false, bitmap.get(), progress, params), 0);
        EXPECT_TRUE(aborting);
        const std::string file = Bytes(stream);
        EXPECT_EQ(file.find("II*"), std::string::npos);
    }
}

// A buffer that was never allocated has no pixels; writing it must abort and report no pages.
TEST(TiffWriter, AnEmptyBufferAborts) {
    TImageBuffer empty;
    TImageParams params;
    const Written w = Write(&empty, params);
    EXPECT_TRUE(w.aborted);
    EXPECT_EQ(w.pages, 0);
}

TEST(TiffWriter, ProgressRunsToTheLastRow) {
    auto bitmap = Photo(10, 50);
    TImageParams params;
    TMemoryStream stream;
    std::atomic<bool> aborting{false};
    std::vector<int> reports;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // Collects every percentage reported. They must never go down and must end at 100, so the last
    // row is reported.
    progress.fOnProgress = [&](void*, int percent) { reports.push_back(percent); };
    WriteTiffStream(stream, false, bitmap.get(), progress, params);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 100);
}

// Saving goes through the frame to a real file, using the record's compression. 32773 is the
// PackBits value in the file.
TEST(TiffWriter, SaveTiffFileWritesThroughTheFrame) {
    test::TempDir dir;
    TImageIO io;
    auto* bitmap = io.IOBitmap();
    bitmap->Allocate(5, 3, pf24RGB);
    bitmap->Fill(0);
    io.Params().TiffCompression = tcPackBits;
    io.SaveTiffFile(dir / "out.tif");
    ASSERT_FALSE(io.Aborting);
    TiffInspector tiff(test::ReadAll(dir / "out.tif"));
    ExpectWellFormed(tiff);
    EXPECT_EQ(tiff.Pages().at(0).Value(kTagCompression), 32773);
}

}  // namespace
}  // namespace morvane
