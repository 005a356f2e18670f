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

std::vector<ManifestRow> IcoRows() {
    return test::ReadManifest(MORVANE_CORPUS_DIR, "ico/", "ico");
}

bool IsBad(const ManifestRow& row) {
    return row.File.find("/bad/") != std::string::npos;
}

// "abort" (no image), "partial" (Aborting with an image), "loads" (no reference), "other
// size", or "C/A": the largest colour difference over the pixels the reference shows
// (alpha not 0) and the largest alpha difference.
std::string LoadAndCompare(const ManifestRow& row) {
    TImageIO io;
    // The job's load: LoadFile with the white default background.
    io.LoadFile(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File);
    const TImageBuffer& image = *io.IOBitmap();
    if (io.Aborting)
        return image.IsEmpty() ? "abort" : "partial";
    if (row.ReferenceDecoder == "none")
        return "loads";
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    if (!reference || reference->Depth < 3)
        return "loads";
    if (reference->Width != image.Width() || reference->Height != image.Height())
        return "other size";
    const TImageBuffer* alpha = image.AlphaIfAny();
    int colour = 0, opacity = 0;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const uint8_t* ref = reference->Pixel(x, y);
            const int refAlpha = reference->Depth == 4 ? ref[3] : 255;
            const int ours = alpha ? alpha->GetPixel8(x, y) : 255;
            opacity = std::max(opacity, std::abs(ours - refAlpha));
            if (refAlpha == 0)
                continue;
            const TBGRTriple p = image.PixelAsRGB(x, y);
            colour = std::max({colour, std::abs(p.rgbtRed - ref[0]), std::abs(p.rgbtGreen - ref[1]),
                               std::abs(p.rgbtBlue - ref[2])});
        }
    }
    return std::to_string(colour) + "/" + std::to_string(opacity);
}

// Every good file not listed here matches its reference exactly ("0/0"); every bad one
// ends with "abort".
const std::map<std::string, std::string> kRecorded = {
    // The first entry is a 256-pixel image (size bytes 0): with index 0 the last entry
    // with a size is read, 16 x 16, where the reference shows the first.
    {"ico/pillow/pillow.ico", "other size"},
    // No decoder agrees; ours reads the V5 header's 24-bit image and its mask.
    {"ico/image-rs/bmp_v5_with_icc.ico", "loads"},
    // Bad files. RLE4 data that the BMP reader decodes to its end-of-bitmap code.
    {"ico/image-rs/bad/crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico", "loads"},
    // A bitmap header of 65535 x 65535 behind a 16 x 16 entry: the header is not
    // believed, and the 16 x 16 image its data holds is read, as the reference does.
    {"ico/pillow/bad/decompression_bomb.ico", "0/0"},
};

class IcoCorpus : public testing::TestWithParam<ManifestRow> {};

TEST_P(IcoCorpus, LoadsLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    const std::string produced = LoadAndCompare(row);
    const auto recorded = kRecorded.find(row.File);
    const std::string expected = recorded != kRecorded.end() ? recorded->second
                                 : IsBad(row)                ? "abort"
                                                             : "0/0";
    EXPECT_EQ(produced, expected);
}

INSTANTIATE_TEST_SUITE_P(Corpus, IcoCorpus, testing::ValuesIn(IcoRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

TEST(IcoCorpusManifest, ListsTheIconFiles) {
    EXPECT_GE(IcoRows().size(), 20u);
}

}  // namespace
}  // namespace morvane
