#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "corpus.h"
#include "imagebuffer.h"
#include "ioframe.h"

namespace morvane {
namespace {

using test::ManifestRow;

std::vector<ManifestRow> BmpRows() {
    return test::ReadManifest(MORVANE_CORPUS_DIR, "bmp/", "bmp");
}

bool IsBad(const ManifestRow& row) {
    return row.File.find("/b/") != std::string::npos || row.File.find("/bad/") != std::string::npos;
}

// What a load gave, against the reference decode.
struct Outcome {
    bool Aborted = false;
    bool Empty = true;
    bool HasReference = false;
    bool SizeMatches = false;
    int MaxDifference = -1;  // largest difference of a red, green or blue sample
};

Outcome LoadAndCompare(const ManifestRow& row) {
    Outcome outcome;
    TImageIO io;
    // The job's load: LoadFile, as a batch job does it (no alpha, no native format).
    io.LoadFile(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File);
    outcome.Aborted = io.Aborting;
    const TImageBuffer& image = *io.IOBitmap();
    outcome.Empty = image.IsEmpty();
    if (outcome.Empty || row.ReferenceDecoder == "none")
        return outcome;
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    if (!reference || reference->Depth < 3)
        return outcome;
    outcome.HasReference = true;
    outcome.SizeMatches = reference->Width == image.Width() && reference->Height == image.Height();
    if (!outcome.SizeMatches)
        return outcome;
    outcome.MaxDifference = 0;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const TBGRTriple ours = image.PixelAsRGB(x, y);
            const uint8_t* ref = reference->Pixel(x, y);
            outcome.MaxDifference =
                std::max({outcome.MaxDifference, std::abs(ours.rgbtRed - ref[0]),
                          std::abs(ours.rgbtGreen - ref[1]), std::abs(ours.rgbtBlue - ref[2])});
        }
    }
    return outcome;
}

// Files whose result is not the reference's, or that have none, with what we produce.
// "abort": the load ends with Aborting and no image. A number: the image loads and its
// largest sample difference from the reference is that; "loads": it loads and there is no
// reference. Every other file must match its reference exactly.
const std::map<std::string, std::string> kRecorded = {
    // 5- and 6-bit channels widen by a left shift, leaving the low bits 0 (31 gives 248);
    // the references stretch them to the full range (31 gives 255).
    {"bmp/bmpsuite/g/rgb16.bmp", "7"},
    {"bmp/bmpsuite/g/rgb16bfdef.bmp", "7"},
    {"bmp/bmpsuite/g/rgb16-565pal.bmp", "7"},
    {"bmp/bmpsuite/q/rgb16faketrns.bmp", "7"},
    {"bmp/bmpsuite/q/rgba16-5551.bmp", "7"},
    {"bmp/image-rs/Info_X1_R5_G5_B5.bmp", "7"},
    {"bmp/image-rs/Info_X1_R5_G5_B5_Top_Down.bmp", "7"},
    {"bmp/image-rs/V3_A1_R5_G5_B5.bmp", "7"},
    {"bmp/image-rs/V3_A1_R5_G5_B5_Top_Down.bmp", "7"},
    {"bmp/image-rs/V3_R5_G6_B5.bmp", "7"},
    {"bmp/image-rs/V3_R5_G6_B5_Top_Down.bmp", "7"},
    {"bmp/image-rs/V4_R5_G6_B5.bmp", "6"},
    // Channels wider than 8 bits keep their top 8 bits; the references round.
    {"bmp/bmpsuite/q/rgb16-3103.bmp", "1"},
    {"bmp/bmpsuite/q/rgb32-7187.bmp", "1"},
    {"bmp/bmpsuite/q/rgba16-1924.bmp", "1"},
    {"bmp/bmpsuite/q/rgba32-1010102.bmp", "1"},
    {"bmp/bmpsuite/q/rgba32-61754.bmp", "1"},
    {"bmp/bmpsuite/q/rgba32-81284.bmp", "1"},
    {"bmp/image-rs/rgba32-61754.bmp", "1"},
    // RLE with delta moves and an early end: the reference loses whole rows that the
    // file's codes fill (its decoder mishandles the moves); we place them where they go.
    {"bmp/bmpsuite/q/pal4rlecut.bmp", "255"},
    {"bmp/bmpsuite/q/pal8rlecut.bmp", "255"},
    {"bmp/image-rs/pal4rlecut.bmp", "255"},
    // Depths and compressions outside 1/4/8/16/24/32 and none/RLE/bit fields.
    {"bmp/bmpsuite/q/pal1huffmsb.bmp", "abort"},  // OS/2 Huffman 1D
    {"bmp/bmpsuite/q/pal2color.bmp", "abort"},    // 2 bits per pixel
    {"bmp/bmpsuite/q/rgb24rle24.bmp", "abort"},   // OS/2 RLE24
    {"bmp/bmpsuite/q/rgba32abf.bmp", "abort"},    // compression 6, alpha bit fields
    {"bmp/bmpsuite/q/rgba64.bmp", "abort"},       // 64 bits per pixel
    {"bmp/bmpsuite/x/ba-bm.bmp", "abort"},        // "BA" bitmap array, not "BM"
    {"bmp/pillow/l2rgb_read.bmp", "abort"},       // 3158064 x 48 from 57 bytes
    // No decoder agrees on these; we read them.
    {"bmp/bmpsuite/q/pal8os2v2.bmp", "loads"},
    {"bmp/bmpsuite/q/pal8oversizepal.bmp", "loads"},  // 300 colours: read as 256
    {"bmp/image-rs/lenient/rle_overflow.bmp", "loads"},
};

class BmpCorpus : public testing::TestWithParam<ManifestRow> {};

TEST_P(BmpCorpus, LoadsLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    const Outcome outcome = LoadAndCompare(row);
    if (IsBad(row)) {
        // Nothing worse than a failure or a partial image: a load that claims success has
        // an image.
        EXPECT_TRUE(outcome.Aborted || !outcome.Empty);
        return;
    }
    const auto recorded = kRecorded.find(row.File);
    const std::string produced = outcome.Aborted && outcome.Empty ? "abort"
                                 : outcome.Aborted                ? "partial"
                                 : !outcome.HasReference          ? "loads"
                                 : !outcome.SizeMatches           ? "other size"
                                                        : std::to_string(outcome.MaxDifference);
    EXPECT_EQ(produced, recorded == kRecorded.end() ? "0" : recorded->second);
}

// Alpha where it is asked for (BmpAlphaChannel), against references that have alpha.
// Recorded: the largest alpha difference where it is not 0.
const std::map<std::string, int> kRecordedAlpha = {
    // Alpha narrower than 8 bits spans 0..255 here (every bit set is opaque); the
    // reference widens it by the colours' shift (4 bits of 15 give 240, 1 bit gives 128).
    {"bmp/bmpsuite/q/rgba16-1924.bmp", 15},
    {"bmp/bmpsuite/q/rgba16-4444.bmp", 15},
    {"bmp/bmpsuite/q/rgba16-5551.bmp", 127},
    {"bmp/bmpsuite/q/rgba32-1010102.bmp", 64},
    {"bmp/bmpsuite/q/rgba32-61754.bmp", 16},
    {"bmp/bmpsuite/q/rgba32-81284.bmp", 16},
    {"bmp/image-rs/rgba32-61754.bmp", 16},
    // Every alpha value 0 reads as no alpha (a byte nobody filled in, as most writers of
    // 32-bit files leave it); the reference makes the whole image transparent.
    {"bmp/image-rs/V3_A1_R5_G5_B5.bmp", 255},
    {"bmp/image-rs/V3_A1_R5_G5_B5_Top_Down.bmp", 255},
    {"bmp/image-rs/V3_A4_R4_G4_B4.bmp", 255},
    {"bmp/image-rs/V3_A4_R4_G4_B4_Top_Down.bmp", 255},
    {"bmp/pillow/rgb32bf-abgr.bmp", 255},
};

// The files whose header gives an alpha mask (four masks, the last not 0).
std::vector<ManifestRow> AlphaRows() {
    std::vector<ManifestRow> rows;
    for (const ManifestRow& row : BmpRows()) {
        const size_t masks = row.Exercises.find("masks=");
        if (masks == std::string::npos || IsBad(row) || row.ReferenceDecoder == "none")
            continue;
        const std::string list =
            row.Exercises.substr(masks, row.Exercises.find(' ', masks) - masks);
        if (std::count(list.begin(), list.end(), '/') == 3 && !list.ends_with("/0"))
            rows.push_back(row);
    }
    return rows;
}

class BmpCorpusAlpha : public testing::TestWithParam<ManifestRow> {};

TEST_P(BmpCorpusAlpha, AlphaLikeTheReference) {
    const ManifestRow& row = GetParam();
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    if (!reference || reference->Depth != 4)
        GTEST_SKIP() << "no alpha in the reference";
    TImageIO io;
    io.Params().BmpAlphaChannel = true;
    io.LoadFile(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File);
    ASSERT_FALSE(io.Aborting);
    const TImageBuffer& image = *io.IOBitmap();
    ASSERT_EQ(image.Width(), reference->Width);
    ASSERT_EQ(image.Height(), reference->Height);
    const TImageBuffer* alpha = image.AlphaIfAny();
    int maxDifference = 0;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const int ours = alpha ? alpha->GetPixel8(x, y) : 255;
            maxDifference = std::max(maxDifference, std::abs(ours - reference->Pixel(x, y)[3]));
        }
    }
    const auto recorded = kRecordedAlpha.find(row.File);
    EXPECT_EQ(maxDifference, recorded == kRecordedAlpha.end() ? 0 : recorded->second);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BmpCorpus, testing::ValuesIn(BmpRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

INSTANTIATE_TEST_SUITE_P(Corpus, BmpCorpusAlpha, testing::ValuesIn(AlphaRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

TEST(BmpCorpusManifest, ListsTheBmpFiles) {
    EXPECT_GE(BmpRows().size(), 90u);
    EXPECT_GE(AlphaRows().size(), 10u);
}

}  // namespace
}  // namespace morvane
