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

// The JPEG 2000 files: JP2 files and code streams (the conformance folder's reference
// decodes and licence have rows of their own formats).
std::vector<ManifestRow> J2kRows() {
    std::vector<ManifestRow> rows;
    for (const char* format : {"jp2", "j2k"}) {
        for (ManifestRow& row : test::ReadManifest(MORVANE_CORPUS_DIR, "jp2/", format))
            rows.push_back(std::move(row));
    }
    return rows;
}

bool IsBad(const ManifestRow& row) {
    return row.File.find("/bad/") != std::string::npos;
}

// "abort" (no image), "partial", "loads" (no reference), "other size", or the largest
// difference of a red, green or blue sample over the pixels the reference shows (alpha
// not 0; this reader leaves the opacity component aside).
std::string LoadAndCompare(const ManifestRow& row) {
    TImageIO io;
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
    int difference = 0;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const uint8_t* ref = reference->Pixel(x, y);
            if (reference->Depth == 4 && ref[3] == 0)
                continue;
            const TBGRTriple p = image.PixelAsRGB(x, y);
            difference = std::max({difference, std::abs(p.rgbtRed - ref[0]),
                                   std::abs(p.rgbtGreen - ref[1]), std::abs(p.rgbtBlue - ref[2])});
        }
    }
    return std::to_string(difference);
}

// Every good file not listed here matches its reference exactly; every bad one ends with
// "abort".
const std::map<std::string, std::string> kRecorded = {
    // Samples wider than 8 bits keep their top 8 bits; the references round (12 and 16
    // bits).
    {"jp2/conformance/file6.jp2", "1"},
    {"jp2/conformance/file7.jp2", "1"},
    {"jp2/conformance/p1_04.j2k", "1"},
    {"jp2/generated/grey16-lossless.jp2", "1"},
    {"jp2/pillow/16bit.cropped.j2k", "1"},
    {"jp2/pillow/16bit.cropped.jp2", "1"},
    // YCbCr: our tables round each product before the sum, the reference's conversion
    // rounds once.
    {"jp2/conformance/file2.jp2", "1"},
    {"jp2/conformance/file3.jp2", "1"},
    {"jp2/openjpeg-nonregression/file409752.jp2", "1"},
    {"jp2/openjpeg-nonregression/issue411-ycc422.jp2", "1"},
    // Four 12-bit components on four grids (the first three read as RGB).
    {"jp2/conformance/p0_06.j2k", "1"},
    // 4-bit signed samples: their top bits are taken as unsigned (-8 gives 128, 7 gives
    // 112), the reference adds the signed offset.
    {"jp2/conformance/p0_03.j2k", "141"},
    {"jp2/conformance/p0_15.j2k", "141"},
    // Colour spaces this reader does not take: CIE Lab, an ICC profile the library does
    // not hand over (method 3), and an unknown enumerated space.
    {"jp2/openjpeg-nonregression/issue559-eci-091-CIELab.jp2", "abort"},
    {"jp2/openjpeg-nonregression/text_GBR.jp2", "abort"},
    {"jp2/pillow/00r0_gray_l.jp2", "abort"},
    // High-throughput code-blocks: the platform's library asserts on crafted ones,
    // ending the process, so they are refused.
    {"jp2/openjpeg-nonregression/byte.jph", "abort"},
    {"jp2/openjpeg-nonregression/byte_causal.jhc", "abort"},
    // No two decoders agree on these; we read them.
    {"jp2/conformance/a4_colr.j2c", "loads"},
    {"jp2/conformance/a6_mono_colr.j2c", "loads"},
    {"jp2/conformance/b2_mono.j2c", "loads"},
    {"jp2/conformance/e2_colr.j2c", "loads"},
    {"jp2/conformance/p0_02.j2k", "loads"},
    {"jp2/conformance/p1_01.j2k", "loads"},
    {"jp2/conformance/p1_07.j2k", "loads"},
    {"jp2/generated/subsampled-2x2.j2k", "loads"},
    {"jp2/pillow/00r1_graya_la.jp2", "loads"},
    // Bad files the library decodes all the same (a missing end marker, tile parts the
    // decoder skips); no sanitizer finding.
    {"jp2/openjpeg-nonregression/bad/tnsot_zero_missing_eoc.jp2", "0"},
    {"jp2/openjpeg-nonregression/bad/issue726.j2k", "loads"},
};

class J2kCorpus : public testing::TestWithParam<ManifestRow> {};

TEST_P(J2kCorpus, LoadsLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    const std::string produced = LoadAndCompare(row);
    const auto recorded = kRecorded.find(row.File);
    const std::string expected = recorded != kRecorded.end() ? recorded->second
                                 : IsBad(row)                ? "abort"
                                                             : "0";
    EXPECT_EQ(produced, expected);
}

INSTANTIATE_TEST_SUITE_P(Corpus, J2kCorpus, testing::ValuesIn(J2kRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             // lossless-53.j2k and lossless-53.jp2 are twins: the
                             // extension is part of the name.
                             const std::string& file = info.param.File;
                             return test::CaseNameOf(file) + "_" + file.substr(file.rfind('.') + 1);
                         });

TEST(J2kCorpusManifest, ListsTheJpeg2000Files) {
    EXPECT_GE(J2kRows().size(), 60u);
}

}  // namespace
}  // namespace morvane
