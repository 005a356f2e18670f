/*
 * Checks the TIFF codec's EXIF helpers directly, with no file or stream. It covers the order of
 * the tag table, the conversion of a double to a rational, the UserComment encoding in both
 * character codes, and TImageParams::ResetInfo. ResetInfo is checked for clearing EXIF and GPS
 * fields while keeping write options such as TiffCompression.
 */
#include "codecs/tiff/exiftags.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "codecs/tiff/tifftags.h"
#include "ioframe.h"

namespace morvane::tiff {
namespace {

// ASSERT_FALSE comes first so an empty table cannot pass the loop vacuously. Each (IFD, tag) pair
// must be strictly greater than the one before, so one comparison rules out both disorder and
// duplicates. Every row's field type must also have a nonzero size.
TEST(ExifTags, TableIsSortedByIfdAndTagWithoutDuplicates) {
    auto table = ExifTagTable();
    ASSERT_FALSE(table.empty());
    for (size_t i = 1; i < table.size(); ++i) {
        auto prev = std::make_tuple(int(table[i - 1].Ifd), table[i - 1].Tag);
        auto cur = std::make_tuple(int(table[i].Ifd), table[i].Tag);
        EXPECT_LT(prev, cur) << "row " << i << " tag " << table[i].Tag;
        EXPECT_NE(FieldTypeSize(table[i].Type), 0) << table[i].Tag;
    }
}

TEST(ExifTags, RationalScalesTheDenominatorDownForLargeValues) {
    struct Case {
        double value;
        int64_t numerator;
        uint32_t denominator;
    };
    // The numerator is value × 1000000 while that fits a signed 32-bit int (at most 2147483647).
    // Otherwise the denominator drops by tens. For 2147.48365, × 10^6 gives 2147483650, which is
    // too large, so 10^5 gives 214748365; 4000000 needs 10^2. At a denominator of 1 the value is
    // kept even past the limit, as 3e9 shows.
    const Case cases[] = {
        {0.0, 0, 1000000},
        {1.0 / 250, 4000, 1000000},
        {2.8, 2800000, 1000000},
        {-0.333333, -333333, 1000000},
        {2147.48364, 2147483640, 1000000},  // exactly at the limit
        {2147.48365, 214748365, 100000},    // just past it: one step down
        {300.0, 300000000, 1000000},
        {4000000.0, 400000000, 100},
        {3e9, 3000000000, 1},  // too large even over 1: the numerator as it is
    };
    for (const Case& c : cases) {
        ExifRational r = ToExifRational(c.value);
        EXPECT_EQ(r.Numerator, c.numerator) << c.value;
        EXPECT_EQ(r.Denominator, c.denominator) << c.value;
    }
}

// Only the first 7 of the 8 code bytes are compared. Plain text gets "ASCII" padded with zeros,
// and text with non-ASCII characters gets "UNICODE", so the encoder picks the code by content.
TEST(ExifTags, UserCommentKeepsItsTextThroughBothCharacterCodes) {
    for (std::string text : {"Holiday", "Fjäll ☃ \xF0\x9F\x98\x80"}) {
        std::vector<uint8_t> value = EncodeUserComment(text);
        ASSERT_GE(value.size(), 8u);
        std::string code(value.begin(), value.begin() + 7);
        EXPECT_EQ(code, text == "Holiday" ? std::string("ASCII\0\0", 7) : "UNICODE");
        EXPECT_EQ(DecodeUserComment(value, true), text);
    }
    // Cameras pad with spaces or zeros; a big-endian file stores its UNICODE text so.
    const uint8_t padded[] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'o', 'k', ' ', ' ', 0};
    EXPECT_EQ(DecodeUserComment(padded, true), "ok");
    // With false as the second argument, the UNICODE text is read big-endian, so 0,'h',0,'i' gives
    // "hi".
    const uint8_t bigEndian[] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0, 'h', 0, 'i'};
    EXPECT_EQ(DecodeUserComment(bigEndian, false), "hi");
    // Five bytes cannot hold the 8-byte character code, so decoding gives an empty string.
    EXPECT_EQ(DecodeUserComment(std::span<const uint8_t>(padded, 5), true), "");
}

// After the reset, EXIF_Rating reads -1 and EXIF_ExifVersion reads "0220" rather than empty.
// TiffCompression is a write option and survives.
TEST(ExifTags, ResetInfoClearsEveryExifFieldButNotTheWriteOptions) {
    TImageParams params;
    params.HasExif = true;
    params.EXIF_Make = "Camera";
    params.EXIF_Rating = 4;
    params.EXIF_ExposureTime = 0.01;
    params.GPS_Latitude = {48, 51, 24};
    params.EXIF_XPTitle = u"Title";
    params.EXIF_MakerNote.push_back({1, kShort, 1, {1, 0}});
    params.TiffCompression = tcLzw;
    params.ResetInfo();
    EXPECT_FALSE(params.HasExif);
    EXPECT_EQ(params.EXIF_Make, "");
    EXPECT_EQ(params.EXIF_Rating, -1);
    EXPECT_EQ(params.EXIF_ExposureTime, 0.0);
    EXPECT_TRUE(params.GPS_Latitude.empty());
    EXPECT_TRUE(params.EXIF_XPTitle.empty());
    EXPECT_TRUE(params.EXIF_MakerNote.empty());
    EXPECT_EQ(params.EXIF_ExifVersion, "0220");
    EXPECT_EQ(params.TiffCompression, tcLzw);
}

}  // namespace
}  // namespace morvane::tiff
