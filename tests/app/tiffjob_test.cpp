// The job's TIFF output: every compression of the list gives a file that loads back with
// the job's pixels (lossless ones exactly, the JPEG ones close).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "batchjob.h"
#include "codecs/tiff/tifftags.h"
#include "ioframe.h"
#include "joblists.h"
#include "jobsettings.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Discards every job callback, since only the written files are checked.
class SilentObserver : public JobObserver {
  public:
    void WriteLog(const std::string&, TColor) override {}
    void Progress(int64_t, int64_t) override {}
    void StateChanged(JobState) override {}
    void ShowMessage(JobMessageKind, const std::string&) override {}
};

// The ConvertItem value whose output the test expects to find as photo.tif.
constexpr int32_t kConvertToTiff = 4;

TEST(TiffJob, EveryCompressionOfTheListWritesAFileThatLoadsBack) {
    // Skips the test when no TIFF codec is registered or the codec has no reader, so a build
    // without TIFF reading does not fail.
    if (!FindCodec(ftTIFF) || !FindCodec(ftTIFF)->Read)
        GTEST_SKIP() << "no TIFF reader";
    test::TempDir dir;
    const fs::path source = dir / "src" / "photo.bmp";
    fs::create_directories(source.parent_path());
    TImageBuffer image(40, 24, pf24RGB);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x)
            image.SetPixel24(x, y, {uint8_t(x * 6), uint8_t(y * 10), uint8_t(128 + x - y)});
    {
        TImageIO io;
        io.SetIOBitmap(&image);
        io.SaveBmpFile(source);
        ASSERT_FALSE(io.Aborting.load());
    }
    const auto items = TiffCompressionListItems();
    ASSERT_EQ(items.size(), 9u);
    // The list's position is used directly as the TIFFCompression value, so each item of the
    // nine-item list is tried once.
    for (int32_t position = 0; position < 9; ++position) {
        SCOPED_TRACE(items[size_t(position)]);
        // Each compression writes into its own folder, so one run's photo.tif cannot be mistaken
        // for another's.
        const fs::path out = dir / ("out" + std::to_string(position));
        JobSettings s;
        // Only conversion is enabled, so the pixels reach the writer unchanged.
        s.Resize = s.Rename = s.Watermark = false;
        s.Convert = true;
        s.ConvertItem = kConvertToTiff;
        s.TIFFCompression = int16_t(position);
        s.Output = out.string();
        SilentObserver observer;
        BatchProcessor job(observer);
        ASSERT_EQ(job.StartJob(s, {{"photo.bmp", "", source}}), StartOutcome::Started);
        job.RunJob();
        job.FinishJob(0);
        ASSERT_TRUE(job.Summary().AllOk());

        TImageIO io;
        TImageBuffer loaded;
        // The load fills this buffer, which is then compared with the source image.
        io.SetIOBitmap(&loaded);
        io.LoadFile(out / "photo.tif");
        ASSERT_FALSE(io.Aborting.load());
        ASSERT_EQ(loaded.Width(), image.Width());
        ASSERT_EQ(loaded.Height(), image.Height());
        // Only the two JPEG compressions are lossy: they may differ by up to 40 in any channel,
        // while every other compression must match exactly.
        const bool jpeg = position == tiff::tcOldJpeg || position == tiff::tcJpeg;
        int worst = 0;
        for (int y = 0; y < image.Height(); ++y) {
            for (int x = 0; x < image.Width(); ++x) {
                // Both buffers are read through PixelAsRGB, so buffers with different pixel
                // formats still compare channel by channel.
                const TBGRTriple a = image.PixelAsRGB(x, y), b = loaded.PixelAsRGB(x, y);
                worst = std::max({worst, std::abs(a.rgbtRed - b.rgbtRed),
                                  std::abs(a.rgbtGreen - b.rgbtGreen),
                                  std::abs(a.rgbtBlue - b.rgbtBlue)});
            }
        }
        EXPECT_LE(worst, jpeg ? 40 : 0);
    }
}

}  // namespace
}  // namespace morvane
