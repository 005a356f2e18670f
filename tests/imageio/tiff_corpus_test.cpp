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

std::vector<ManifestRow> TiffRows() {
    return test::ReadManifest(MORVANE_CORPUS_DIR, "tiff/", "tiff");
}

bool IsBad(const ManifestRow& row) {
    return row.File.find("/bad/") != std::string::npos;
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
    // The job's load: LoadFile, as a batch job does it (first page, no native format).
    io.LoadFile(std::filesystem::path(MORVANE_CORPUS_DIR) / row.File);
    outcome.Aborted = io.Aborting;
    const TImageBuffer& image = *io.IOBitmap();
    outcome.Empty = image.IsEmpty();
    if (outcome.Empty || outcome.Aborted || row.ReferenceDecoder == "none")
        return outcome;
    auto reference =
        test::ReferenceDecode(MORVANE_CORPUS_DIR, MORVANE_REFERENCE_DIR, row.File, false);
    if (!reference)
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
            // Grey references have one sample; transparent pixels keep any colour.
            if (reference->Depth == 4 && ref[3] == 0)
                continue;
            const int r = ref[0], g = reference->Depth >= 3 ? ref[1] : ref[0],
                      b = reference->Depth >= 3 ? ref[2] : ref[0];
            outcome.MaxDifference =
                std::max({outcome.MaxDifference, std::abs(ours.rgbtRed - r),
                          std::abs(ours.rgbtGreen - g), std::abs(ours.rgbtBlue - b)});
        }
    }
    return outcome;
}

// Files whose result is not the reference's, with what we produce. "abort": the load
// ends with Aborting; a number: the image loads and its largest sample difference from
// the reference is that; "loads": it loads and there is no reference to compare with.
// Every other file must match its reference exactly.
const std::map<std::string, std::string> kRecorded = {
    // One-dimensional G3 rows without EOL where the first row ends early: libtiff warns
    // ("Premature EOL") and resynchronises differently.
    {"tiff/libtiff-test/testfax3_bug54_1dnoEOL.tif", "255"},
    // BigTIFF (version 43) is not TIFF 6.0: the header is refused.
    {"tiff/image-tiff/BigTIFFMotorola.tif", "abort"},
    {"tiff/image-tiff/seq/seq-1c-8b-bigtiff-20f3db0c.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-8b-tiled-bigtiff-20f3db0c.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-16b-bigtiff-1b40ca6e.tiff", "abort"},
    {"tiff/pillow/hopper_bigtiff.tif", "abort"},
    // Floating-point samples (SampleFormat 3): no layout converts them.
    {"tiff/image-tiff/gradient-1c-32b-float.tiff", "abort"},
    {"tiff/image-tiff/predictor-3-rgb-f32.tif", "abort"},
    {"tiff/image-tiff/random-fp16-pred2.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-32f-390fe673.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-32f-deflate-fpredict-390fe673.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-64f-afa8560e.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-64f-deflate-fpredict-afa8560e.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-32f-9a471c2b.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-64f-9fff098a.tiff", "abort"},
    {"tiff/libtiff-test/test_float64_predictor2_be_lzw.tif", "abort"},
    {"tiff/libtiff-test/test_float64_predictor2_le_lzw.tif", "abort"},
    {"tiff/libtiffpic/caspian.tif", "abort"},
    // Separate planes other than RGB 3 x 8 and CMYK 4 x 8 bits in strips deliver no
    // pixels (tiled planes none at all): Aborting.
    {"tiff/image-tiff/seq/seq-3c-10b-planar-c82e8ab6.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-12b-planar-e29e8e25.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-14b-planar-4dde706b.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-24b-planar-6296c0c9.tiff", "abort"},
    {"tiff/libtiff-test/minisblack-2c-8b-alpha.tiff", "abort"},
    {"tiff/libtiffpic/depth/flower-minisblack-06.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-minisblack-10.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-minisblack-12.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-minisblack-24.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-palette-16.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-02.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-04.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-10.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-12.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-14.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-24.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-contig-32.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-planar-04.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-planar-14.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-planar-16.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-planar-24.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-rgb-planar-32.tif", "abort"},
    {"tiff/libtiffpic/depth/flower-separated-planar-16.tif", "abort"},
    {"tiff/pillow/separate_planar_extra_samples.tiff", "abort"},
    {"tiff/pillow/tiff_tiled_planar_16bit_RGBa.tiff", "abort"},
    {"tiff/pillow/tiff_tiled_planar_lzw.tiff", "abort"},
    // Sample depths outside the converted layouts (grey of 3, 5, 6, 10, 12, 14 or 24 bits,
    // RGB of 2, 4, 5, 7 or more than 8 bits short of 16, 16-bit palettes): Aborting.
    {"tiff/image-tiff/12bit.cropped.tiff", "abort"},
    {"tiff/image-tiff/hpredict-1c-12b.tiff", "abort"},
    {"tiff/image-tiff/minisblack-1c-3b.tiff", "abort"},
    {"tiff/image-tiff/minisblack-1c-5b.tiff", "abort"},
    {"tiff/image-tiff/miniswhite-1c-12b.tiff", "abort"},
    {"tiff/image-tiff/miniswhite-1c-3b.tiff", "abort"},
    {"tiff/image-tiff/miniswhite-1c-6b.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-10b-6d739fa2.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-10b-hpredict-6d739fa2.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-12b-47c39b31.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-12b-hpredict-47c39b31.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-14b-e883657f.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-14b-miniswhite-e883657f.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-24b-hpredict-072a9dc9.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-24b-miniswhite-072a9dc9.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-3b-ef237c07.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-5b-73098d17.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-5b-miniswhite-73098d17.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-1c-6b-miniswhite-79cafbb6.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-10b-contig-d08d5dc0.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-14b-contig-f4dcc6cc.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-24b-contig-27b9f8ce.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-5b-contig-09f197f4.tiff", "abort"},
    {"tiff/image-tiff/seq/seq-3c-7b-contig-2e4f43c5.tiff", "abort"},
    {"tiff/pillow/12bit.cropped.tif", "abort"},
    // Compressions without a decoder here (SGI LogLuv, ThunderScan) and old-style JPEG
    // whose tables exist only as the per-component tags 519 to 521 (no interchange
    // format to hand to the JPEG reader).
    {"tiff/libtiff-test/ojpeg_single_strip_no_rowsperstrip.tiff", "abort"},
    {"tiff/libtiff-test/ojpeg_zackthecat_subsamp22_single_strip.tiff", "abort"},
    {"tiff/libtiffpic/off_luv24.tif", "abort"},
    {"tiff/libtiffpic/off_luv32.tif", "abort"},
    {"tiff/libtiffpic/text.tif", "abort"},
    {"tiff/libtiffpic/zackthecat.tif", "abort"},
    // 16-bit samples keep their high byte (7-bit ones double); the references round.
    {"tiff/generated/grey16-lzw-pred2.tif", "1"},
    {"tiff/image-tiff/issue_69_packbits.tiff", "1"},
    {"tiff/image-tiff/minisblack-1c-7b.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-16b-bigendian-68f373a0.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-16b-deflate-68f373a0.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-16b-lzw-68f373a0.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-16b-multistrip-68f373a0.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-16b-tiled-68f373a0.tiff", "1"},
    {"tiff/image-tiff/seq/seq-1c-7b-9c61ba70.tiff", "1"},
    {"tiff/libtiff-test/minisblack-1c-16b.tiff", "1"},
    {"tiff/libtiffpic/ladoga.tif", "1"},
    {"tiff/libtiffpic/depth/flower-minisblack-16.tif", "1"},
    {"tiff/pillow/16bit.MM.cropped.tif", "1"},
    {"tiff/pillow/16bit.MM.deflate.tif", "1"},
    {"tiff/pillow/16bit.cropped.tif", "1"},
    // CMYK through the colour-managed conversion (FOGRA39 to sRGB); the references use
    // the naive formula: this is the bound of the conversion.
    {"tiff/generated/cmyk16-none.tif", "39"},
    {"tiff/image-tiff/cmyk-3c-16b.tiff", "39"},
    {"tiff/image-tiff/cmyk-3c-8b.tiff", "39"},
    {"tiff/image-tiff/seq/seq-4c-16b-cmyk-c6e52592.tiff", "2"},
    {"tiff/libtiffpic/depth/flower-separated-contig-08.tif", "29"},
    {"tiff/libtiffpic/depth/flower-separated-contig-16.tif", "loads"},
    {"tiff/libtiffpic/depth/flower-separated-planar-08.tif", "29"},
    {"tiff/pillow/tiff_strip_cmyk_16l_jpeg.tif", "30"},
    {"tiff/pillow/tiff_strip_cmyk_jpeg.tif", "30"},
    {"tiff/pillow/tiff_tiled_cmyk_jpeg.tif", "30"},
    // CIELab through the conversion module's formulas; the references round differently.
    {"tiff/pillow/lab-green.tif", "1"},
    {"tiff/pillow/lab-red.tif", "2"},
    {"tiff/pillow/lab.tif", "1"},
    // Signed 16-bit samples (SampleFormat 2) are read as unsigned; the reference shifts
    // them by half the range.
    {"tiff/image-tiff/int16.tif", "128"},
    {"tiff/image-tiff/seq/seq-1c-i16-63af2488.tiff", "128"},
    // Old-style JPEG: the reference's decoder upsamples the chroma differently.
    {"tiff/libtiffpic/smallliz.tif", "34"},
    // No two decoders agree on these; we read them.
    {"tiff/generated/cielab8-none.tif", "loads"},
    {"tiff/image-tiff/cmyk-4c-8b.tiff", "loads"},
    {"tiff/image-tiff/seq/seq-4c-16b-rgba-5181991f.tiff", "loads"},
    {"tiff/libtiff-test/testfax3_bug_513.tiff", "loads"},
    {"tiff/libtiffpic/dscf0013.tif", "loads"},
    {"tiff/pillow/16bit.s.tif", "loads"},
    {"tiff/pillow/hopper.Lab.tif", "loads"},
};

class TiffCorpus : public testing::TestWithParam<ManifestRow> {};

TEST_P(TiffCorpus, LoadsLikeTheReferenceOrFailsCleanly) {
    const ManifestRow& row = GetParam();
    const Outcome outcome = LoadAndCompare(row);
    if (IsBad(row)) {
        // Nothing worse than a failure or a partial image: a load that claims success has
        // an image.
        EXPECT_TRUE(outcome.Aborted || !outcome.Empty);
        return;
    }
    const auto recorded = kRecorded.find(row.File);
    const std::string produced = outcome.Aborted         ? "abort"
                                 : !outcome.HasReference ? "loads"
                                 : !outcome.SizeMatches  ? "other size"
                                                         : std::to_string(outcome.MaxDifference);
    EXPECT_EQ(produced, recorded == kRecorded.end() ? "0" : recorded->second);
}

INSTANTIATE_TEST_SUITE_P(Corpus, TiffCorpus, testing::ValuesIn(TiffRows()),
                         [](const testing::TestParamInfo<ManifestRow>& info) {
                             return test::CaseNameOf(info.param.File);
                         });

TEST(TiffCorpusManifest, ListsTheTiffFiles) {
    EXPECT_GE(TiffRows().size(), 150u);
}

}  // namespace
}  // namespace morvane
