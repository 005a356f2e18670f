// Camera JPEGs through the job (resized to 640 x 480, saved as JPEG) keep their EXIF block
// as exiftool reads it; a file without one gets none from the file before it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "batchjob.h"
#include "corpus.h"
#include "ioframe.h"
#include "jobfixtures.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The corpus's camera files and the ones exiftool made, with their EXIF blocks.
std::vector<fs::path> CameraFiles() {
    std::vector<fs::path> files;
    for (const ManifestRow& row : ReadManifest(MORVANE_CORPUS_DIR, "jpeg/", "jpeg")) {
        // Keeps only the manifest rows under the two EXIF folders, one of camera files and one of
        // exiftool-made files; every other JPEG in the corpus is left out.
        const bool camera = row.File.starts_with("jpeg/exif-samples/");
        const bool generated = row.File.starts_with("jpeg/generated/exif-");
        if (camera || generated)
            files.push_back(fs::path(MORVANE_CORPUS_DIR) / row.File);
    }
    return files;
}

bool HaveExiftool() {
    // The shell returns 0 only when exiftool runs, so a missing tool gives a nonzero status; its
    // output is discarded.
    return std::system("exiftool -ver > /dev/null 2>&1") == 0;
}

std::string Quoted(const fs::path& path) {
    std::string out = "'";
    // Each embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen), so
    // a'b.jpg turns into 'a'\''b.jpg' and reaches the shell as one word.
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ExifJob : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_CODECS(ftJPEG, ftPNG); }
    TempDir dir;
    RecordingObserver log;
    // Declared after log because members are built in declaration order, so the observer exists
    // before the processor is given it.
    BatchProcessor job{log};
};

TEST_F(ExifJob, CameraJpegsKeepTheirBlockThroughAResizingJob) {
    const std::vector<fs::path> files = CameraFiles();
    // A floor on the count, so a missing or emptied corpus fails here instead of passing with
    // nothing checked.
    ASSERT_GE(files.size(), 20u);
    JobSettings s = Tasks(true, true, false, false, dir / "out");
    s.ConvertItem = 0;  // JPEG
    s.ResizeItem = 3;   // 640 x 480
    ApplyPreset(s);
    RunWholeJob(job, s, Rows(files));
    ASSERT_TRUE(job.Summary().AllOk()) << ::testing::PrintToString(log.Texts());

    for (const fs::path& source : files) {
        SCOPED_TRACE(source.filename().string());
        TImageIO before, after;
        TImageBuffer image;
        before.LoadFile(source);
        // Only the output is decoded into a buffer, so its width and height can be compared with
        // the EXIF pixel dimensions; the source is loaded just for its parameters.
        after.SetIOBitmap(&image);
        after.LoadFile(dir / "out" / source.filename());
        ASSERT_FALSE(after.Aborting.load());
        const TImageParams& p = after.Params();
        // Compared both ways, so a source without EXIF that gains a block fails as surely as one
        // that loses it.
        EXPECT_EQ(p.HasExif, before.Params().HasExif);
        if (!p.HasExif)
            continue;
        // The block describes the image as saved, upright or not as the source was.
        EXPECT_EQ(p.EXIF_PixelXDimension, image.Width());
        EXPECT_EQ(p.EXIF_PixelYDimension, image.Height());
        EXPECT_EQ(p.EXIF_Orientation, before.Params().EXIF_Orientation);
        EXPECT_EQ(bool(p.ExifThumbnail), bool(before.Params().ExifThumbnail));
    }

    // Comes after the in-process checks, so a machine without exiftool still runs them.
    if (!HaveExiftool())
        GTEST_SKIP() << "exiftool is not installed (Debian: libimage-exiftool-perl)";
    for (const fs::path& source : files) {
        const std::string command = "/usr/bin/python3 " MORVANE_SCRIPTS_DIR "/exif_compare.py " +
                                    Quoted(source) + " " +
                                    Quoted(dir / "out" / source.filename());
        EXPECT_EQ(std::system(command.c_str()), 0) << source.filename();
    }
}

TEST_F(ExifJob, AFileWithoutExifGetsNoneFromTheCameraJpegBeforeIt) {
    const fs::path camera = fs::path(MORVANE_CORPUS_DIR) / "jpeg/exif-samples/camera/Canon_40D.jpg";
    WriteImage(dir / "src" / "plain.png", 32, 24, {10, 200, 30});
    JobSettings s = Tasks(false, true, false, false, dir / "out");
    s.ConvertItem = 0;
    // The camera file comes first, so any EXIF state carried over would land on plain.png.
    RunWholeJob(job, s, Rows({camera, dir / "src" / "plain.png"}));
    ASSERT_TRUE(job.Summary().AllOk()) << ::testing::PrintToString(log.Texts());
    TImageIO io;
    io.LoadFile(dir / "out" / "Canon_40D.jpg");
    EXPECT_TRUE(io.Params().HasExif);
    // The same io is reused on purpose, so parameters kept from the Canon load would show up here.
    io.LoadFile(dir / "out" / "plain.jpg");
    ASSERT_FALSE(io.Aborting.load());
    EXPECT_FALSE(io.Params().HasExif);
    EXPECT_FALSE(io.Params().ExifThumbnail);
}

}  // namespace
}  // namespace morvane
