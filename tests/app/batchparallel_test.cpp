// Running a job on several workers, or split into shards, changes its time only: every
// output byte, every log line and every file's report is the one a single worker over
// the whole list gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "batchjob.h"
#include "bmpfixtures.h"
#include "ioframe.h"
#include "jobfixtures.h"
#include "pngbuilder.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Fills each pixel from its coordinates and the seed, wrapping at 256, so every seed gives
// different image bytes that are still the same on every run.
std::unique_ptr<TImageBuffer> Picture(int width, int height, int seed) {
    auto b = std::make_unique<TImageBuffer>(width, height, pf24RGB);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            b->SetPixel24(x, y, {uint8_t(x * 3 + seed), uint8_t(y * 5), uint8_t(x * y + seed * 7)});
    }
    return b;
}

// Every file of a folder tree, by its path inside the tree, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    // A missing root gives an empty map, so a run that wrote nothing compares as no files.
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = ReadAll(entry.path());
    }
    return files;
}

// A file's report without its time, the one thing that may differ.
struct Reported {
    // Key lists every field to compare, leaving out the time. Equality uses Key, while ordering
    // uses Number alone and only serves to sort merged shard reports.
    FileReport R;
    auto Key() const {
        return std::tie(R.Number, R.Source, R.Output, R.Status, R.Step, R.Reason, R.WidthBefore,
                        R.HeightBefore, R.WidthAfter, R.HeightAfter);
    }
    friend bool operator==(const Reported& a, const Reported& b) { return a.Key() == b.Key(); }
    friend bool operator<(const Reported& a, const Reported& b) { return a.R.Number < b.R.Number; }
};

// Lets gtest print a report when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Reported& r) {
    return os << r.R.Number << ' ' << r.R.Source << " -> " << r.R.Output << ' '
              << int(r.R.Status) << ' ' << FileStepName(r.R.Step) << " \"" << r.R.Reason
              << "\" " << r.R.WidthBefore << 'x' << r.R.HeightBefore << " -> " << r.R.WidthAfter
              << 'x' << r.R.HeightAfter;
}

// The log and the reports, each report right after its file's line.
class ReportingObserver : public RecordingObserver {
  public:
    // Each report must come right after its own file's log line. The "[NN]" prefix is built with
    // FileLine and an empty name, cut after the ']', and compared with the last logged line.
    void FileDone(const FileReport& report) override {
        EXPECT_FALSE(Lines.empty());
        if (!Lines.empty()) {
            const std::string line = FileLine(report.Number, "", report.Status);
            EXPECT_TRUE(Lines.back().Text.starts_with(line.substr(0, line.find(']') + 1)))
                << Lines.back().Text;
        }
        Reports.push_back({report});
    }
    std::vector<Reported> Reports;
};

// Only the per-file lines begin with '[', so this drops the header and done lines.
std::vector<std::string> FileLines(const RecordingObserver& log) {
    std::vector<std::string> lines;
    for (const LogLine& line : log.Lines) {
        if (line.Text.starts_with("["))
            lines.push_back(line.Text);
    }
    return lines;
}

class BatchParallel : public ::testing::Test {
  protected:
    // Seven rows, some with matching names. a/p1.jpg and b/p1.jpg both become p1.png when
    // converted. c/p2.png has the same name as a/p2.png and cannot be decoded, and bad.bmp fails
    // as well.
    void SetUp() override {
        REQUIRE_CODECS(ftJPEG, ftPNG, ftBMP);
        SaveImage(dir / "src" / "a" / "p1.jpg", *Picture(90, 60, 1));
        SaveImage(dir / "src" / "a" / "p2.png", *Picture(40, 70, 2));
        SaveImage(dir / "src" / "a" / "p3.bmp", *Picture(70, 40, 3));
        WriteBytes(dir / "src" / "a" / "bad.bmp", "BM and nothing that makes a bitmap");
        SaveImage(dir / "src" / "b" / "p1.jpg", *Picture(60, 90, 4));  // same output name
        SaveImage(dir / "src" / "a" / "p4.jpg", *Picture(100, 30, 5));
        WriteBytes(dir / "src" / "c" / "p2.png", "not a PNG at all");  // same name, fails
        SaveImage(dir / "mark.png", *Picture(12, 8, 6));
        files = {dir / "src" / "a" / "p1.jpg", dir / "src" / "a" / "p2.png",
                 dir / "src" / "a" / "p3.bmp", dir / "src" / "a" / "bad.bmp",
                 dir / "src" / "b" / "p1.jpg", dir / "src" / "a" / "p4.jpg",
                 dir / "src" / "c" / "p2.png"};
    }

    // Resize, watermark and convert to PNG, all files landing in `out`.
    JobSettings Converting(const fs::path& out) const {
        // Resize into 48 x 48, watermark at opacity 160, and convert to PNG (item 1).
        JobSettings s = Tasks(true, true, false, true, out);
        s.ConvertItem = 1;
        s.ResizeItem = 8;
        s.CustomWidth = 48;
        s.CustomHeight = 48;
        ApplyPreset(s);
        s.WatermarkPath = (dir / "mark.png").string();
        s.Opacity = 160;
        return s;
    }
    JobSettings Renaming(const fs::path& out) const {
        JobSettings s = Tasks(false, false, true, false, out);
        s.RenameText = "img";
        return s;
    }

    struct Outcome {
        std::map<std::string, std::string> Files;
        std::vector<LogLine> Lines;
        std::vector<std::string> FileLines;
        std::vector<Reported> Reports;
        JobSummary Summary;
    };
    // A fresh observer and processor on each call. Only Output and the run options differ between
    // runs, so any difference comes from the worker count.
    Outcome RunWith(const JobSettings& settings, int workers, const fs::path& out,
                    bool skipExisting = false) {
        ReportingObserver log;
        BatchProcessor job(log);
        job.SetRunOptions({.Workers = workers});
        job.SkipExisting = skipExisting;
        JobSettings s = settings;
        s.Output = out.string();
        RunWholeJob(job, s, Rows(files));
        return {Tree(out), log.Lines, FileLines(log), log.Reports, job.Summary()};
    }
    // The shards one after another, last first, into one folder.
    Outcome RunAsShards(const JobSettings& settings, int count, const fs::path& out) {
        Outcome outcome;
        for (int shard = count - 1; shard >= 0; --shard) {
            ReportingObserver log;
            BatchProcessor job(log);
            job.SetRunOptions({.Workers = 2, .ShardIndex = shard, .ShardCount = count});
            JobSettings s = settings;
            s.Output = out.string();
            RunWholeJob(job, s, Rows(files));
            const std::vector<std::string> lines = FileLines(log);
            outcome.FileLines.insert(outcome.FileLines.end(), lines.begin(), lines.end());
            outcome.Reports.insert(outcome.Reports.end(), log.Reports.begin(), log.Reports.end());
        }
        std::sort(outcome.FileLines.begin(), outcome.FileLines.end());
        std::sort(outcome.Reports.begin(), outcome.Reports.end());
        outcome.Files = Tree(out);
        return outcome;
    }

    TempDir dir;
    std::vector<fs::path> files;
};

TEST_F(BatchParallel, WorkersAndShardsGiveTheOneWorkerResult) {
    // Every run writes into the same folder (its name is in the log), emptied before.
    const fs::path out = dir / "out";
    // The same comparison for a byte copy (rename) and for a decode-and-encode job.
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "rename only" : "resize, watermark, convert");
        const JobSettings s = rename ? Renaming(out) : Converting(out);
        fs::remove_all(out);
        const Outcome one = RunWith(s, 1, out);
        ASSERT_EQ(one.FileLines.size(), files.size());
        if (!rename) {
            EXPECT_EQ(one.FileLines[3], "[04] Processing bad.bmp... Error");
            EXPECT_EQ(one.FileLines[6], "[07] Processing p2.png... Error");
            // The later of two rows wins; a later row that fails leaves the earlier's.
            EXPECT_EQ(one.Files.size(), 4u);  // p1, p2, p3, p4
        }
        for (int workers : {2, 4}) {
            fs::remove_all(out);
            const Outcome many = RunWith(s, workers, out);
            EXPECT_EQ(many.Files, one.Files) << workers << " workers";
            // With workers the whole log must match, headers included, since all runs use the same
            // folder name.
            EXPECT_EQ(many.Lines, one.Lines) << workers << " workers";
            EXPECT_EQ(many.Reports, one.Reports) << workers << " workers";
        }
        fs::remove_all(out);
        const Outcome shards = RunAsShards(s, 3, out);
        EXPECT_EQ(shards.Files, one.Files) << "3 shards";
        // Shards are compared on file lines only, each shard having its own header lines.
        EXPECT_EQ(shards.FileLines, one.FileLines) << "3 shards";
        EXPECT_EQ(shards.Reports, one.Reports) << "3 shards";
    }
}

TEST_F(BatchParallel, SkippingExistingOutputsGivesTheOneWorkerResult) {
    // The first of two rows with one output writes it and the second is skipped, as is
    // the row whose output was there before; a failing first row leaves it to the second.
    const fs::path out = dir / "out";
    const JobSettings s = Converting(out);
    // Order now: a/p1, c/p2 (corrupt), a/p3, bad, b/p1, a/p4, a/p2. Row 2 fails at Load, so row 7
    // writes p2.png. Row 5 is skipped because row 1 wrote p1.png, and row 3 because p3.png was
    // already there.
    std::swap(files[1], files[6]);  // the corrupt p2.png before the good one
    Outcome first;
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        fs::remove_all(out);
        WriteBytes(out / "p3.png", "an older file");
        const Outcome run = RunWith(s, workers, out, true);
        EXPECT_EQ(run.FileLines,
                  (std::vector<std::string>{
                      "[01] Processing p1.jpg... OK", "[02] Processing p2.png... Error",
                      "[03] Processing p3.bmp... Skipped", "[04] Processing bad.bmp... Error",
                      "[05] Processing p1.jpg... Skipped", "[06] Processing p4.jpg... OK",
                      "[07] Processing p2.png... OK"}));
        EXPECT_EQ(run.Summary.Skipped, 2);
        EXPECT_EQ(run.Summary.Failed, 2);
        EXPECT_EQ(run.Files.at("p3.png"), "an older file");
        ASSERT_EQ(run.Reports.size(), files.size());
        EXPECT_EQ(run.Reports[1].R.Step, FileStep::Load);
        EXPECT_EQ(run.Reports[4].R.Status, FileStatus::Skipped);
        // 40 x 70 is taller than wide, so it is fitted by height to 48.
        EXPECT_EQ(run.Reports[6].R.HeightAfter, 48);  // 40 x 70 fitted into 48 x 48
        if (workers == 1) {
            // The one-worker run is the reference for the later worker counts.
            first = run;
        } else {
            EXPECT_EQ(run.Files, first.Files);
            EXPECT_EQ(run.Lines, first.Lines);
            EXPECT_EQ(run.Reports, first.Reports);
        }
    }
}

// Row 1 writes p1.png over the file row 2 reads, so row 2 must see row 1's output whatever the
// worker count.
TEST_F(BatchParallel, ARowThatReadsAnEarlierRowsOutputWaitsForIt) {
    // Converting into the sources' own folder: p1.jpg becomes p1.png, which a later row
    // then reads, as one worker does it.
    fs::create_directories(dir / "same");
    SaveImage(dir / "same" / "p1.jpg", *Picture(30, 20, 7));
    SaveImage(dir / "same" / "p1.png", *Picture(20, 30, 8));
    files = {dir / "same" / "p1.jpg", dir / "same" / "p1.png", dir / "same" / "p1.jpg"};
    JobSettings s = Converting(dir / "same");
    s.Resize = false;
    const auto before = Tree(dir / "same");
    const Outcome one = RunWith(s, 1, dir / "same");
    // Puts the original bytes back before the second run, so both runs start from the same folder.
    for (const auto& [name, bytes] : before)
        WriteBytes(dir / "same" / name, bytes);
    const Outcome four = RunWith(s, 4, dir / "same");
    EXPECT_EQ(four.Files, one.Files);
    EXPECT_EQ(four.Lines, one.Lines);
}

TEST_F(BatchParallel, CancelLeavesEveryTargetAbsentCompleteOrUntouched) {
    files.clear();
    for (int i = 0; i < 16; ++i) {
        files.push_back(dir / "src" / ("f" + std::to_string(i + 10) + ".bmp"));
        SaveImage(files.back(), *Picture(160, 120, i));
    }
    JobSettings s = Converting(dir / "x");
    // A one-worker run without cancel gives the complete bytes each output must equal if it is
    // written.
    const Outcome reference = RunWith(s, 1, dir / "out");
    fs::remove_all(dir / "out");
    // Older files in the way of a few targets.
    for (int i : {2, 9, 15})
        WriteBytes(dir / "out" / ("f" + std::to_string(i + 10) + ".png"), "an older file");
    const auto before = Tree(dir / "out");

    // Cancel as soon as the first file is done.
    class CancellingObserver : public RecordingObserver {
      public:
        BatchProcessor* Job = nullptr;
        void WriteLog(const std::string& text, TColor colour) override {
            RecordingObserver::WriteLog(text, colour);
            if (text.starts_with("[01]"))
                Job->Cancel();
        }
    } log;
    BatchProcessor job(log);
    log.Job = &job;
    job.SetRunOptions({.Workers = 4});
    s.Output = (dir / "out").string();
    RunWholeJob(job, s, Rows(files));

    EXPECT_TRUE(job.Summary().Cancelled);
    const std::vector<std::string> lines = FileLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), files.size());
    // Numbers pad to two digits, so row i + 1 shows as "[0N]" below 10.
    for (size_t i = 0; i < lines.size(); ++i)  // numbered from 01 without a gap
        EXPECT_TRUE(lines[i].starts_with("[" + std::string(i < 9 ? "0" : "") +
                                         std::to_string(i + 1) + "]"));
    EXPECT_EQ(log.Lines.back().Text, "Done in 0 seconds.");
    EXPECT_EQ(log.Lines[log.Lines.size() - 2].Text, "Process cancelled...");
    // Every file left in the folder is either an older file unchanged or a finished output equal
    // to the reference. A partly written file or a leftover scratch file fails here.
    for (const auto& [name, bytes] : Tree(dir / "out")) {
        const auto old = before.find(name);
        const bool untouched = old != before.end() && old->second == bytes;
        const auto complete = reference.Files.find(name);
        EXPECT_TRUE(untouched || (complete != reference.Files.end() && complete->second == bytes))
            << name;  // nor any scratch or temporary file left behind
    }
}

TEST_F(BatchParallel, ABudgetBelowTwoImagesKeepsThemFromRunningTogether) {
    files.clear();
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir / "src" / ("g" + std::to_string(i) + ".bmp"));
        SaveImage(files.back(), *Picture(100, 100, i));
    }
    // One 100 x 100 image decoded at 4 bytes per pixel is 40000 bytes.
    const uint64_t image = 100 * 100 * 4;  // decoded, with alpha
    // 60000 bytes holds one image but not two, so at most one may be in flight; 4000000 bytes sets
    // no such limit and only needs every file to succeed.
    for (const auto& [budget, alone] : {std::pair{image + image / 2, true}, {image * 100, false}}) {
        RecordingObserver log;
        BatchProcessor job(log);
        job.SetRunOptions({.Workers = 4, .MemoryBudget = budget});
        JobSettings s = Converting(dir / "out");
        RunWholeJob(job, s, Rows(files));
        EXPECT_TRUE(job.Summary().AllOk());
        if (alone) {
            EXPECT_EQ(job.Summary().PeakInFlight, 1);
        }
    }
}

}  // namespace
}  // namespace morvane
