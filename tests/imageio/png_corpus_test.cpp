#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "codecs/png/pngcodec.h"
#include "corpus.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {
namespace {

using test::ManifestRow;

// PngSuite's corrupt files start with "x"; those whose signature is broken are listed as
// documents, since no decoder takes them for PNG at all.
bool IsCorrupt(const ManifestRow& row) {
    return row.File.rfind("png/pngsuite/x", 0) == 0;
}

std::vector<ManifestRow> PngRows() {
    std::vector<ManifestRow> rows = test::ReadManifest(MORVANE_CORPUS_DIR, "png/", "png");
    for (const ManifestRow& row : test::ReadManifest(MORVANE_CORPUS_DIR, "png/", "doc")) {
        if (IsCorrupt(row))
            rows.push_back(row);
    }
    return rows;
}

class PngCorpus : public testing::TestWithParam<ManifestRow> {};

// Valid files decode to the reference pixels after the reader's transformations (16-bit
// samples keep their high byte where the reference rounds, so within 1 there; grey as
// equal channels; transparency as alpha). Corrupt files end with Aborting.
TEST_P(PngCorpus, DecodesLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    TImageBuffer image;
    TImageParams params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    TWideFileStream file(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File,
                         TWideFileStream::Mode::OpenRead);
    ReadPngStream(file, image, params, false, progress);
    if (IsCorrupt(row) || row.ReferenceDecoder == "none") {
        EXPECT_TRUE(aborting);
        return;
    }
    ASSERT_FALSE(aborting);
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    ASSERT_TRUE(reference) << "no reference decode";
    ASSERT_EQ(image.Width(), reference->Width);
    ASSERT_EQ(image.Height(), reference->Height);
    ASSERT_TRUE(image.PixelFormat() == pf24RGB || image.PixelFormat() == pf1g);
    const int tolerance = params.BitsPerSample == 16 ? 1 : 0;
    const TImageBuffer* alpha = image.AlphaIfAny();
    int mismatches = 0;
    for (int y = 0; y < image.Height() && mismatches < 5; ++y) {
        for (int x = 0; x < image.Width() && mismatches < 5; ++x) {
            const uint8_t* ref = reference->Pixel(x, y);
            const TBGRTriple ours = image.PixelAsRGB(x, y);
            const int ourAlpha = alpha ? alpha->GetPixel8(x, y) : 255;
            bool same = std::abs(ours.rgbtRed - ref[0]) <= tolerance &&
                        std::abs(ours.rgbtGreen - ref[1]) <= tolerance &&
                        std::abs(ours.rgbtBlue - ref[2]) <= tolerance;
            if (reference->Depth == 4)
                same = same && std::abs(ourAlpha - ref[3]) <= tolerance;
            if (!same) {
                ADD_FAILURE() << "pixel " << x << "," << y << " differs";
                ++mismatches;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PngCorpus, testing::ValuesIn(PngRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

TEST(PngCorpusManifest, ListsThePngFiles) {
    EXPECT_GE(PngRows().size(), 120u);
}

}  // namespace
}  // namespace morvane
