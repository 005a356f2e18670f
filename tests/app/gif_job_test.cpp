#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "batchjob.h"
#include "importer.h"
#include "ioframe.h"
#include "jobsettings.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

class SilentObserver : public JobObserver {
  public:
    void WriteLog(const std::string& text, TColor) override { Lines.push_back(text); }
    void Progress(int64_t, int64_t) override {}
    void StateChanged(JobState) override {}
    void ShowMessage(JobMessageKind, const std::string&) override {}
    std::vector<std::string> Lines;
};

void WriteBmp(const fs::path& file, int width, int height) {
    TImageBuffer buffer(width, height, pf24RGB);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            buffer.SetPixel24(x, y, TBGRTriple{uint8_t(x * 9), uint8_t(y * 5), 200});
    TImageIO io;
    io.SetIOBitmap(&buffer);
    io.SaveBmpFile(file);
    ASSERT_FALSE(io.Aborting.load());
}

// The job's GIF output: convert to GIF with "Interlaced", then the file lists with its
// size and loads back at the same size, and keeping the format rewrites a GIF as GIF.
TEST(GifJob, ConvertsToInterlacedGifAndListsItsSize) {
    test::TempDir dir;
    WriteBmp(dir.path() / "photo.bmp", 20, 11);
    JobSettings s;
    s.Resize = false;
    s.Convert = true;
    s.ConvertItem = 3;  // GIF
    s.GIFInterlaced = true;
    s.Output = (dir.path() / "out").string();
    ApplyPreset(s);
    SilentObserver log;
    BatchProcessor job{log};
    ASSERT_EQ(job.StartJob(s, std::vector<ImageEntry>{{"photo.bmp", "", dir.path() / "photo.bmp"}}),
              StartOutcome::Started);
    job.RunJob();
    job.FinishJob(0);
    ASSERT_TRUE(job.Summary().AllOk()) << testing::PrintToString(log.Lines);

    const fs::path gif = dir.path() / "out" / "photo.gif";
    std::ifstream in(gif, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 13u + 768 + 18);
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    EXPECT_EQ(uint8_t(bytes[13 + 768 + 8 + 9]) & 0x40, 0x40);  // the descriptor's flags

    TImageIO io;
    EXPECT_EQ(ReadSizeText(io, gif), "20x11");

    // Without Convert, a GIF source is written as GIF again.
    s.Convert = false;
    s.Resize = true;
    s.Output = (dir.path() / "again").string();
    ASSERT_EQ(job.StartJob(s, std::vector<ImageEntry>{{"photo.gif", "", gif}}),
              StartOutcome::Started);
    job.RunJob();
    job.FinishJob(0);
    ASSERT_TRUE(job.Summary().AllOk());
    io.LoadFile(dir.path() / "again" / "photo.gif");
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().FileType, ftGIF);
    EXPECT_EQ(io.IOBitmap()->Width(), 20);
}

}  // namespace
}  // namespace morvane
