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

std::vector<ManifestRow> GifRows() {
    return test::ReadManifest(MORVANE_CORPUS_DIR, "gif/", "gif");
}

class GifCorpus : public testing::TestWithParam<ManifestRow> {};

// Files other decoders read that ours refuses, on the reader's rules: a minimum code size
// outside 2..9, and a code table that fills and is used on without a Clear code.
const std::map<std::string, std::string> kRefused = {
    {"gif/image-gif/set_hsts.gif", "minimum code size 1"},
    {"gif/pillow/issue_2811.gif", "minimum code size 11"},
    {"gif/pillow/iss634.gif", "image 0's table fills and goes on without Clear"},
};

// Each file loads as a batch job loads it (LoadFile, image 0) and matches its reference,
// frame 0 as Pillow composes it, under two rules where our result differs by design:
// - A file of one image gives that image at its own size; it is compared with the
//   reference's pixels at the image's place on the screen.
// - The screen outside image 0 of an animation is the background colour, transparent;
//   Pillow makes it opaque when the file has no transparent index, in the same colour.
// Files no two decoders agree on (reference "none": bombs, fuzzer files, frames larger
// than the screen) must only end, failed or with the rows they hold.
TEST_P(GifCorpus, LoadsLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    TImageIO io;
    io.LoadFile(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File);
    if (row.ReferenceDecoder == "none")
        return;
    if (kRefused.count(row.File)) {
        EXPECT_TRUE(io.Aborting) << kRefused.at(row.File);
        return;
    }  // bombs and fuzzer files: ending at all, under the sanitizers, is the test
    ASSERT_FALSE(io.Aborting);
    const TImageBuffer& image = *io.IOBitmap();
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    ASSERT_TRUE(reference) << "no reference decode";
    const TImageParams& params = io.Params();
    int dx = 0, dy = 0;
    if (params.ImageCount == 1) {
        dx = params.GifXPos;
        dy = params.GifYPos;
    } else {
        ASSERT_EQ(image.Width(), reference->Width);
        ASSERT_EQ(image.Height(), reference->Height);
    }
    const TImageBuffer* alpha = image.AlphaIfAny();
    int mismatches = 0;
    for (int y = 0; y < image.Height() && mismatches < 5; ++y) {
        for (int x = 0; x < image.Width() && mismatches < 5; ++x) {
            if (x + dx >= reference->Width || y + dy >= reference->Height)
                continue;
            const uint8_t* ref = reference->Pixel(x + dx, y + dy);
            const int refAlpha = reference->Depth == 4 ? ref[3] : 255;
            const TBGRTriple ours = image.PixelAsRGB(x, y);
            const int ourAlpha = alpha ? alpha->GetPixel8(x, y) : 255;
            const bool sameColour = std::abs(ours.rgbtRed - ref[0]) <= 2 &&
                                    std::abs(ours.rgbtGreen - ref[1]) <= 2 &&
                                    std::abs(ours.rgbtBlue - ref[2]) <= 2;
            const bool same =
                ourAlpha == 0 ? refAlpha == 0 || sameColour : refAlpha == 255 && sameColour;
            if (!same) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": ours " << int(ours.rgbtRed) << " "
                              << int(ours.rgbtGreen) << " " << int(ours.rgbtBlue) << " / "
                              << ourAlpha << ", reference " << int(ref[0]) << " " << int(ref[1])
                              << " " << int(ref[2]) << " / " << refAlpha;
                ++mismatches;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, GifCorpus, testing::ValuesIn(GifRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

TEST(GifCorpusManifest, ListsTheGifFiles) {
    EXPECT_GE(GifRows().size(), 60u);
}

}  // namespace
}  // namespace morvane
