/*
 * Exercises BatchProcessor from settings to output files. Each fixture test gets a scratch folder,
 * a RecordingObserver that keeps log lines with colours, state changes, message boxes and
 * progress, and a processor that reports to that observer. A test builds JobSettings with
 * Tasks(resize, convert, rename, watermark, output), changes single fields, and runs the job with
 * RunWholeJob or with StartJob, RunJob and FinishJob in that order. It then checks the written
 * bytes, the log, the states and Summary(). Tests that decode or encode images first call
 * REQUIRE_CODECS for the formats they need.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "batchjob.h"
#include "ioframe.h"
#include "jobfixtures.h"
#include "jobsettings.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Channels are stored blue, green, red, so kRed sets only the last byte and kBlue only the first.
constexpr TBGRTriple kRed{0, 0, 255};
constexpr TBGRTriple kBlue{255, 0, 0};

// The members are built in the order declared, so `log` exists before `job` takes it, and `job` is
// destroyed before `log`.
class BatchJobTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    RecordingObserver log;
    BatchProcessor job{log};
};

// FileLine pads the number to two digits and prints wider numbers in full. DoneMessage keeps plain
// seconds up to 60 and splits anything above into minutes and seconds: 125 gives 2 and 5. It says
// "seconds" even for 1. ReplaceExtension replaces only the text after the last dot and appends
// when there is no dot.
TEST(JobTexts, FileLinesAndDoneMessages) {
    EXPECT_EQ(FileLine(1, "a.jpg", true), "[01] Processing a.jpg... OK");
    EXPECT_EQ(FileLine(10, "b c.png", false), "[10] Processing b c.png... Error");
    EXPECT_EQ(FileLine(123, "x", true), "[123] Processing x... OK");
    EXPECT_EQ(FileLine(40000, "x", true), "[40000] Processing x... OK");
    struct Case {
        int32_t seconds;
        const char* text;
    };
    const Case cases[] = {{0, "Done in 0 seconds."},
                          {1, "Done in 1 seconds."},
                          {60, "Done in 60 seconds."},
                          {61, "Done in 1 minutes and 1 seconds."},
                          {120, "Done in 2 minutes and 0 seconds."},
                          {125, "Done in 2 minutes and 5 seconds."}};
    for (const Case& c : cases)
        EXPECT_EQ(DoneMessage(c.seconds), c.text);
    EXPECT_EQ(ReplaceExtension("a.b1.jpg", ".png"), "a.b1.png");
    EXPECT_EQ(ReplaceExtension("noext", ".png"), "noext.png");
}

TEST_F(BatchJobTest, RenameOnlyCopiesBytesUnderNumberedNames) {
    // Not images at all: renaming alone never decodes.
    WriteBytes(dir / "src" / "a.jpg", "jpeg bytes");
    // The length argument keeps the embedded NUL; built from the literal alone, the string would
    // stop at "png".
    WriteBytes(dir / "src" / "b.PNG", std::string("png\0bytes", 9));
    WriteBytes(dir / "src" / "c", "no extension");
    // An older file already sits at the first target, so the copy must overwrite it.
    WriteBytes(dir / "out" / "img1.jpg", "older file replaced");
    JobSettings s = Tasks(false, false, true, false, dir / "out/");
    s.RenameText = "img";
    // Numbering follows row order from 1. Each output keeps its source's extension as written, so
    // b.PNG becomes img2.PNG and c becomes img3.
    RunWholeJob(job, s, Rows({dir / "src" / "a.jpg", dir / "src" / "b.PNG", dir / "src" / "c"}));

    EXPECT_EQ(ReadAll(dir / "out" / "img1.jpg"), "jpeg bytes");
    EXPECT_EQ(ReadAll(dir / "out" / "img2.PNG"), std::string("png\0bytes", 9));
    EXPECT_EQ(ReadAll(dir / "out" / "img3"), "no extension");
    // The folder is logged exactly as given, trailing slash included.
    const std::string folder = (dir / "out/").string();
    EXPECT_EQ(log.Lines, (std::vector<LogLine>{
                             {"Tasks:", kLogBlack},
                             {" - Rename images", kLogBlack},
                             {"Looking for directory " + folder + "... Found", kLogGreen},
                             {"Process started...", kLogBlack},
                             {"[01] Processing a.jpg... OK", kLogGreen},
                             {"[02] Processing b.PNG... OK", kLogGreen},
                             {"[03] Processing c... OK", kLogGreen},
                             {"Done in 0 seconds.", kLogBlack},
                         }));
    EXPECT_EQ(log.States,
              (std::vector<JobState>{JobState::Starting, JobState::Running, JobState::Finished}));
    // The progress bar ends at the row count, here 3 of 3.
    EXPECT_EQ(log.LastPosition, 3);
    EXPECT_EQ(log.Maximum, 3);
    EXPECT_TRUE(job.Summary().AllOk());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 3);
}

// A prefix of only blanks leaves every name unchanged. Pointing the output at the sources then
// makes each copy target its own source, and each row is reported as an error.
TEST_F(BatchJobTest, PrefixOfBlanksKeepsNamesAndACopyOntoItselfFails) {
    WriteBytes(dir / "src" / "a.jpg", "first");
    WriteBytes(dir / "src" / "b.bmp", "second");
    JobSettings s = Tasks(false, false, true, false, dir / "out");
    s.RenameText = "   ";
    RunWholeJob(job, s, Rows({dir / "src" / "a.jpg", dir / "src" / "b.bmp"}));
    EXPECT_EQ(ReadAll(dir / "out" / "a.jpg"), "first");
    EXPECT_EQ(ReadAll(dir / "out" / "b.bmp"), "second");

    // A fresh observer and processor, so the log indices below count from this run alone.
    RecordingObserver log2;
    BatchProcessor job2(log2);
    s.Output = (dir / "src").string();
    RunWholeJob(job2, s, Rows({dir / "src" / "a.jpg", dir / "src" / "b.bmp"}));
    // Indices 0 to 3 are the task header, the single task, the folder line and "Process
    // started...", so the file lines start at 4.
    EXPECT_EQ(log2.Lines[4], (LogLine{"[01] Processing a.jpg... Error", kLogRed}));
    EXPECT_EQ(log2.Lines[5], (LogLine{"[02] Processing b.bmp... Error", kLogRed}));
    EXPECT_EQ(ReadAll(dir / "src" / "a.jpg"), "first");  // unharmed
    EXPECT_EQ(job2.Summary().Failed, 2);
    EXPECT_FALSE(job2.Summary().AllOk());
}

// With no task selected, StartJob only shows a warning box: no log line and no state change.
TEST_F(BatchJobTest, NoTaskOnlyWarns) {
    JobSettings s = Tasks(false, false, false, false, dir.path());
    EXPECT_EQ(job.StartJob(s, Rows({dir / "a.bmp"})), StartOutcome::NoTask);
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_TRUE(log.States.empty());
    ASSERT_EQ(log.Messages.size(), 1u);
    EXPECT_EQ(log.Messages[0].first, JobMessageKind::Warning);
    EXPECT_EQ(log.Messages[0].second,
              "Select at least one task: resize, convert, rename or add watermark.");
}

TEST_F(BatchJobTest, OutputFolderTwoLevelsDownIsCreated) {
    WriteBytes(dir / "a.jpg", "x");
    const fs::path out = dir / "one" / "two";
    // Only rename remains after the next line clears the other two, so the task list has a single
    // entry.
    JobSettings s = Tasks(true, true, true, false, out);
    s.Resize = s.Convert = false;
    // StartJob already creates the missing folder and both parent levels before RunJob is called.
    ASSERT_EQ(job.StartJob(s, Rows({dir / "a.jpg"})), StartOutcome::Started);
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"Tasks:", " - Rename images",
                                        "Looking for directory " + out.string() + "... Not found",
                                        "Creating output directory " + out.string() + "... OK"}));
    // The "Not found" line is red even though creation then succeeds in green.
    EXPECT_EQ(log.Lines[2].Colour, kLogRed);
    EXPECT_EQ(log.Lines[3].Colour, kLogGreen);
    EXPECT_TRUE(fs::is_directory(out));
    job.RunJob();
    EXPECT_EQ(ReadAll(out / "a.jpg"), "x");
}

TEST_F(BatchJobTest, OutputFolderThatCannotBeMadeStopsTheJob) {
    // A regular file sits where the parent folder would be, so creating the folder cannot succeed.
    WriteBytes(dir / "file", "in the way");
    JobSettings s = Tasks(true, true, false, false, dir / "file" / "sub");
    EXPECT_EQ(job.StartJob(s, Rows({dir / "a.bmp"})), StartOutcome::FolderFailed);
    const std::string folder = (dir / "file" / "sub").string();
    // A failed folder ends the log with a bare "Done." and no timing.
    EXPECT_EQ(log.Lines, (std::vector<LogLine>{
                             {"Tasks:", kLogBlack},
                             {" - Resize images", kLogBlack},
                             {" - Convert to JPEG", kLogBlack},
                             {"Looking for directory " + folder + "... Not found", kLogRed},
                             {"Creating output directory " + folder + "... Error", kLogRed},
                             {"Done.", kLogBlack},
                         }));
    EXPECT_EQ(log.States.back(), JobState::FolderFailed);
    EXPECT_TRUE(job.Summary().FolderFailed);
}

// An empty output path is looked for and not found. No "Creating" line follows; an error box is
// shown and the log stops there.
TEST_F(BatchJobTest, EmptyFolderBoxShowsTheErrorBox) {
    JobSettings s = Tasks(true, false, false, false, "");
    // Item 3 selects GIF, as the task line below shows. Convert is switched on after Tasks, and
    // the header still lists it.
    s.ConvertItem = 3;
    s.Convert = true;
    EXPECT_EQ(job.StartJob(s, Rows({dir / "a.bmp"})), StartOutcome::FolderFailed);
    ASSERT_EQ(log.Messages.size(), 1u);
    EXPECT_EQ(log.Messages[0],
              std::make_pair(JobMessageKind::Error, std::string("Unable to create directory")));
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"Tasks:", " - Resize images", " - Convert to GIF",
                                        "Looking for directory ... Not found"}));
    EXPECT_EQ(log.States.back(), JobState::FolderFailed);
}

// Custom preset 8 sets the target from CustomWidth and CustomHeight. A source at least as wide as
// it is high is fitted by width, otherwise by height, and a source already inside the target is
// left alone. For 60 x 50 the width goes to 64, so the height becomes 50 * 64 / 60 = 53.3, kept as
// 53. For 300 x 400 the width is 300 * 48 / 400 = 36.
TEST_F(BatchJobTest, ResizeFollowsTheOrientation) {
    REQUIRE_CODECS(ftBMP);
    struct Case {
        int width, height;
        bool proportions;
        int outWidth, outHeight;
    };
    // Target 64 x 48 (the custom preset): the cases of 640 x 480 at a tenth of the size.
    const Case cases[] = {
        {400, 300, true, 64, 48},  // landscape: fit the width
        {300, 400, true, 36, 48},  // portrait: fit the height
        {50, 40, true, 50, 40},    // within the target: untouched
        {60, 50, true, 64, 53},    // only the height exceeds, yet the width is fitted
        {30, 50, false, 64, 48},   // without proportions: exactly the target
    };
    std::vector<fs::path> files;
    for (const Case& c : cases) {
        // The name carries the size and a "p" for proportional cases, so every case reads its own
        // source.
        files.push_back(dir / "src" /
                        (std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (c.proportions ? "p" : "") + ".bmp"));
        WriteImage(files.back(), c.width, c.height, kRed);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        JobSettings s = Tasks(true, false, false, false, dir / "out");
        s.ResizeItem = 8;
        s.CustomWidth = 64;
        s.CustomHeight = 48;
        s.Proportions = cases[i].proportions;
        ApplyPreset(s);
        RunWholeJob(job, s, {Row(files[i])});
        Loaded out;
        LoadImage(dir / "out" / files[i].filename(), out);
        EXPECT_EQ(out.Width, cases[i].outWidth) << files[i];
        EXPECT_EQ(out.Height, cases[i].outHeight) << files[i];
        // Scaling a single-colour image leaves its centre that colour.
        EXPECT_EQ(out.Image.GetPixel24(out.Width / 2, out.Height / 2), kRed);
    }
}

// With the output folder equal to the source folder, each result replaces its source. 200 x 100
// fitted by width gives 64 x 32, and 20 x 10 already fits and keeps its width.
TEST_F(BatchJobTest, OutputOverTheSourcesReplacesThem) {
    REQUIRE_CODECS(ftBMP);
    WriteImage(dir / "a.bmp", 200, 100, kRed);
    WriteImage(dir / "b.bmp", 20, 10, kRed);
    JobSettings s = Tasks(true, false, false, false, dir.path());
    s.ResizeItem = 8;
    s.CustomWidth = 64;
    s.CustomHeight = 48;
    ApplyPreset(s);
    RunWholeJob(job, s, Rows({dir / "a.bmp", dir / "b.bmp"}));
    EXPECT_TRUE(job.Summary().AllOk());
    Loaded a, b;
    LoadImage(dir / "a.bmp", a);
    LoadImage(dir / "b.bmp", b);
    EXPECT_EQ(a.Width, 64);
    EXPECT_EQ(a.Height, 32);
    EXPECT_EQ(b.Width, 20);
}

TEST_F(BatchJobTest, PrefixWithADotAndConvertToPng) {
    REQUIRE_CODECS(ftBMP, ftPNG);
    WriteImage(dir / "src" / "photo.bmp", 8, 6, kRed);
    JobSettings s = Tasks(false, true, true, false, dir / "out");
    s.ConvertItem = 1;
    // The dot in the prefix is not taken as an extension: "a.b" plus number 1 plus the PNG
    // extension gives a.b1.png.
    s.RenameText = "a.b";
    RunWholeJob(job, s, Rows({dir / "src" / "photo.bmp"}));
    EXPECT_EQ(log.Lines[1].Text, " - Convert to PNG");
    Loaded out;
    LoadImage(dir / "out" / "a.b1.png", out);
    EXPECT_EQ(out.FileType, 8);  // PNG
    EXPECT_EQ(out.Width, 8);
}

TEST_F(BatchJobTest, JpegExtensionKeptWithoutConvert) {
    REQUIRE_CODECS(ftJPEG);
    WriteImage(dir / "src" / "x.jpeg", 16, 16, kRed);
    JobSettings s = Tasks(true, false, false, false, dir / "out");
    RunWholeJob(job, s, Rows({dir / "src" / "x.jpeg"}));
    ASSERT_TRUE(job.Summary().AllOk());
    // The written file begins with the JPEG start-of-image marker while keeping the source's .jpeg
    // name.
    EXPECT_EQ(ReadAll(dir / "out" / "x.jpeg").substr(0, 3), "\xFF\xD8\xFF");
}

// The processor may decode a JPEG at 1/2, 1/4 or 1/8 size, but only when the reduced image still
// covers both target sides. 97 x 130 at half size would be about 48 x 65, narrower than 64, so it
// is read whole. It is then fitted by height: 97 * 48 / 130 = 35.8, kept as 35.
TEST_F(BatchJobTest, JpegSourcesDecodeReducedWhenThatStillCoversTheTarget) {
    REQUIRE_CODECS(ftJPEG);
    struct Case {
        int width, height;
        int scale;  // the reduction the load hints allow
        int outWidth, outHeight;
    };
    // Target 64 x 48: the hint asks for both sides, so a portrait file is read whole. The
    // free side follows the decoded image: 130 x 97 decodes as 65 x 49, giving 64 x 48.
    const Case cases[] = {
        {130, 97, 2, 64, 48}, {260, 195, 4, 64, 48}, {520, 390, 8, 64, 48},
        {97, 130, 1, 35, 48}, {60, 40, 1, 60, 40},
    };
    for (const Case& c : cases) {
        const fs::path file =
            dir / "src" / (std::to_string(c.width) + "x" + std::to_string(c.height) + ".jpg");
        WriteImage(file, c.width, c.height, kRed);
        JobSettings s = Tasks(true, true, false, false, dir / "out");
        s.ResizeItem = 8;
        s.CustomWidth = 64;
        s.CustomHeight = 48;
        ApplyPreset(s);
        RunWholeJob(job, s, {Row(file)});
        EXPECT_TRUE(job.Summary().AllOk()) << file;
        // The scale actually used is read back from the processor's image I/O after the run.
        EXPECT_EQ(job.IO().Params().JpegScaleUsed, c.scale) << file;
        Loaded out;
        LoadImage(dir / "out" / file.filename(), out);
        EXPECT_EQ(out.Width, c.outWidth) << file;
        EXPECT_EQ(out.Height, c.outHeight) << file;
    }
}

// A 100 x 50 mark on a 640 x 480 image. Position 8 with margins 10 and 5 puts it at 640 - 100 - 10
// = 530 and 480 - 50 - 5 = 425. Position 4 centres it at (640 - 100) / 2 = 270 and (480 - 50) / 2
// = 215. Position 0 puts it at the margins, 7 and 3. Each case checks two opposite corners of the
// mark and the pixels just outside it.
TEST_F(BatchJobTest, WatermarkPlacements) {
    REQUIRE_CODECS(ftBMP);
    WriteImage(dir / "src" / "image.bmp", 640, 480, kRed);
    WriteImage(dir / "mark.bmp", 100, 50, kBlue);
    struct Case {
        int16_t position, mx, my;
        int x, y;
    };
    const Case cases[] = {{8, 10, 5, 530, 425}, {4, 0, 0, 270, 215}, {0, 7, 3, 7, 3}};
    for (const Case& c : cases) {
        JobSettings s = Tasks(false, false, false, true, dir / "out");
        s.WatermarkPath = (dir / "mark.bmp").string();
        s.LayerPosition = c.position;
        s.MarginX = c.mx;
        s.MarginY = c.my;
        RunWholeJob(job, s, Rows({dir / "src" / "image.bmp"}));
        Loaded out;
        LoadImage(dir / "out" / "image.bmp", out);
        ASSERT_EQ(out.Width, 640);
        ASSERT_EQ(out.Height, 480);
        EXPECT_EQ(out.Image.GetPixel24(c.x, c.y), kBlue) << c.position;
        EXPECT_EQ(out.Image.GetPixel24(c.x + 99, c.y + 49), kBlue) << c.position;
        EXPECT_EQ(out.Image.GetPixel24(c.x - 1, c.y), kRed) << c.position;
        EXPECT_EQ(out.Image.GetPixel24(c.x + 100, c.y + 49), kRed) << c.position;
        EXPECT_EQ(out.Image.GetPixel24(c.x, c.y + 50), kRed) << c.position;
    }
}

TEST_F(BatchJobTest, LargerWatermarkEnlargesAndMissingOneIsSkipped) {
    REQUIRE_CODECS(ftBMP);
    WriteImage(dir / "src" / "small.bmp", 50, 40, kRed);
    WriteImage(dir / "big.bmp", 100, 100, kBlue);
    JobSettings s = Tasks(false, false, false, true, dir / "out");
    s.WatermarkPath = (dir / "big.bmp").string();
    // At position 8 a 100 x 100 mark on 50 x 40 would start at -50, -60. The canvas grows to hold
    // it, giving 100 x 100.
    s.LayerPosition = 8;  // negative position: the canvas grows to the left and top
    RunWholeJob(job, s, Rows({dir / "src" / "small.bmp"}));
    Loaded out;
    LoadImage(dir / "out" / "small.bmp", out);
    EXPECT_EQ(out.Width, 100);
    EXPECT_EQ(out.Height, 100);

    // A watermark path that does not exist is skipped. The file still counts as OK and comes out
    // at its own size and colour.
    s.WatermarkPath = (dir / "missing.bmp").string();
    RunWholeJob(job, s, Rows({dir / "src" / "small.bmp"}));
    EXPECT_TRUE(job.Summary().AllOk());
    LoadImage(dir / "out" / "small.bmp", out);
    EXPECT_EQ(out.Width, 50);
    EXPECT_EQ(out.Height, 40);
    EXPECT_EQ(out.Image.GetPixel24(49, 39), kRed);
}

TEST_F(BatchJobTest, FailingFilesAreLoggedAndTheJobGoesOn) {
    REQUIRE_CODECS(ftBMP);
    WriteImage(dir / "a.bmp", 8, 8, kRed);
    WriteBytes(dir / "b.bmp", "BM but nothing else that makes a bitmap");  // Aborting, no exception
    WriteBytes(dir / "c.bmp", "");                                         // empty
    WriteImage(dir / "e.bmp", 8, 8, kRed);
    JobSettings s = Tasks(false, true, false, false, dir / "out");
    s.ConvertItem = 2;
    RunWholeJob(
        job, s,
        Rows({dir / "a.bmp", dir / "b.bmp", dir / "c.bmp", dir / "gone.bmp", dir / "e.bmp"}));
    const std::vector<std::string> texts = log.Texts();
    // Eleven lines: the task header, the convert task, the folder looked for and created, "Process
    // started...", five file lines and the done line.
    ASSERT_EQ(texts.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end() - 1),
              (std::vector<std::string>{
                  "[01] Processing a.bmp... OK", "[02] Processing b.bmp... Error",
                  "[03] Processing c.bmp... Error", "[04] Processing gone.bmp... Error",
                  "[05] Processing e.bmp... OK"}));
    EXPECT_EQ(log.Lines[6].Colour, kLogRed);
    // A file that fails leaves no output behind.
    EXPECT_FALSE(fs::exists(dir / "out" / "b.bmp"));
    EXPECT_EQ(job.Summary().Failed, 3);
    Loaded e;
    LoadImage(dir / "out" / "e.bmp", e);
    EXPECT_EQ(e.Width, 8);
}

TEST_F(BatchJobTest, CancelDuringTheThirdOfTen) {
    REQUIRE_CODECS(ftBMP);
    std::vector<fs::path> files;
    for (int i = 0; i < 10; ++i) {
        files.push_back(dir / ("f" + std::to_string(i) + ".bmp"));
        WriteImage(files.back(), 4, 4, kRed);
    }
    // Every load and save ends with OnFinishWork: the fifth is the third file's load.
    int finished = 0;
    // Cancelling from inside the callback stops the job while the third file is still being
    // handled.
    job.IO().OnFinishWork = [&](void*) {
        if (++finished == 5)
            job.Cancel();
    };
    JobSettings s = Tasks(false, true, false, false, dir / "out");
    s.ConvertItem = 2;
    ASSERT_EQ(job.StartJob(s, Rows(files)), StartOutcome::Started);
    job.RunJob();
    // The argument shows up as the seconds in the done message below.
    job.FinishJob(1);
    std::vector<std::string> texts = log.Texts();
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[6], "[02] Processing f1.bmp... OK");
    // Only the number and name are checked, since the third file's outcome depends on where the
    // cancel landed.
    EXPECT_TRUE(texts[7].starts_with("[03] Processing f2.bmp... "));
    EXPECT_EQ(texts[8], "Process cancelled...");
    EXPECT_EQ(log.Lines[8].Colour, kLogRed);
    EXPECT_EQ(texts[9], "Done in 1 seconds.");
    // The bar is set to its maximum even though only three of ten files were handled.
    EXPECT_EQ(log.LastPosition, 10);  // the bar is full
    EXPECT_TRUE(job.Summary().Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out" / "f3.bmp"));
}

TEST_F(BatchJobTest, FormatWithoutAWriterFails) {
    REQUIRE_CODECS(ftBMP);
    WriteImage(dir / "a.bmp", 4, 4, kRed);
    JobSettings s = Tasks(false, true, false, false, dir / "out");
    s.ConvertItem = 7;  // a damaged settings file: no format selected
    RunWholeJob(job, s, Rows({dir / "a.bmp"}));
    // Item 7 names no format, so the task list has no convert line and the third line is already
    // "Process started...".
    EXPECT_EQ(log.Texts()[3], "Process started...");  // no convert line for no format
    EXPECT_EQ(log.Texts()[4], "[01] Processing a.bmp... Error");
}


// Icons and JPEG 2000 files are saved in their own format; an icon whose only image is a
// 256-pixel one leaves no size to write, and its save is an error.
TEST_F(BatchJobTest, IconsAndJpeg2000KeepTheirFormat) {
    REQUIRE_CODECS(ftICO, ftJP2, ftJ2K, ftPNG);
    // A 40 x 30 black image is saved as the icon, both JPEG 2000 variants and a PNG that the
    // hand-built icon below embeds.
    TImageBuffer buffer(40, 30, pf24RGB);
    ASSERT_FALSE(buffer.IsEmpty());
    buffer.Fill(0);
    TImageIO io;
    io.SetIOBitmap(&buffer);
    fs::create_directories(dir / "src");
    io.SaveIcoFile(dir / "src" / "a.ico");
    io.SaveJp2File(dir / "src" / "b.jp2");
    io.SaveJ2kFile(dir / "src" / "c.j2k");
    io.SavePngFile(dir / "src" / "p.png");
    // Aborting stays false only if every save succeeded.
    ASSERT_FALSE(io.Aborting.load());
    // One entry with size bytes 0 (256 x 256) holding the PNG file.
    const std::string png = ReadAll(dir / "src" / "p.png");
    // ICO header of 6 bytes (reserved 0, type 1, one image), then the first 8 bytes of the 16-byte
    // entry: width and height bytes 0, no palette, reserved, 1 plane, 32 bits per pixel.
    std::string icon("\0\0\1\0\1\0" "\0\0\0\0\1\0\x20\0", 14);
    // Then the entry's image size and its offset 22 (6 + 16), each as 4 little-endian bytes.
    for (uint32_t v : {uint32_t(png.size()), uint32_t(22)}) {
        for (int i = 0; i < 4; ++i)
            icon += char(v >> (8 * i));
    }
    WriteBytes(dir / "src" / "d.ico", icon + png);

    JobSettings s = Tasks(true, false, false, false, dir / "out");
    RunWholeJob(job, s,
                Rows({dir / "src" / "a.ico", dir / "src" / "b.jp2", dir / "src" / "c.j2k",
                      dir / "src" / "d.ico"}));
    std::vector<std::string> processed;
    // Only the per-file lines are kept; the header lines vary with the tasks.
    for (const std::string& text : log.Texts()) {
        if (text.find("Processing") != std::string::npos)
            processed.push_back(text);
    }
    EXPECT_EQ(processed, (std::vector<std::string>{"[01] Processing a.ico... OK",
                                                   "[02] Processing b.jp2... OK",
                                                   "[03] Processing c.j2k... OK",
                                                   "[04] Processing d.ico... Error"}));
    // The loaded file type proves each output kept its source's format and was not converted.
    const std::pair<const char*, int32_t> outputs[] = {{"a.ico", ftICO}, {"b.jp2", ftJP2}, {"c.j2k", ftJ2K}};
    for (const auto& [name, type] : outputs) {
        Loaded out;
        LoadImage(dir / "out" / name, out);
        EXPECT_EQ(out.FileType, type) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "d.ico"));
}

}  // namespace
}  // namespace morvane
