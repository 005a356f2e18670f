#pragma once

// What the batch job tests share: an observer that records the job's reports, rows and
// settings of small jobs, and image files written and read back through the frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "batchjob.h"
#include "fileformats.h"
#include "importer.h"
#include "ioframe.h"
#include "jobsettings.h"

namespace morvane::test {

struct LogLine {
    std::string Text;
    TColor Colour;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << '"' << line.Text << "\" #" << std::hex << line.Colour << std::dec;
}

// Records what the job reports, in order.
class RecordingObserver : public JobObserver {
  public:
    void WriteLog(const std::string& text, TColor colour) override {
        Lines.push_back({text, colour});
    }
    void Progress(int64_t position, int64_t maximum) override {
        LastPosition = position;
        Maximum = maximum;
    }
    void StateChanged(JobState state) override { States.push_back(state); }
    void ShowMessage(JobMessageKind kind, const std::string& text) override {
        Messages.push_back({kind, text});
    }

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines)
            texts.push_back(line.Text);
        return texts;
    }

    std::vector<LogLine> Lines;
    std::vector<JobState> States;
    std::vector<std::pair<JobMessageKind, std::string>> Messages;
    int64_t LastPosition = -1, Maximum = -1;
};

// Saves `buffer` through the frame by the extension of `file` (.png, .jpg/.jpeg, else
// BMP), with the record as `params` leaves it.
inline void SaveImage(const std::filesystem::path& file, TImageBuffer& buffer,
                      const TImageParams* params = nullptr) {
    std::filesystem::create_directories(file.parent_path());
    TImageIO io;
    if (params)
        io.Params() = *params;
    io.SetIOBitmap(&buffer);
    const std::string ext = FileExtension(file);
    if (ext == ".png") {
        io.SavePngFile(file);
    } else if (ext == ".jpg" || ext == ".jpeg") {
        if (!params)
            io.Params().JpegQuality = 95;
        io.SaveJpegFile(file);
    } else {
        io.SaveBmpFile(file);
    }
    ASSERT_FALSE(io.Aborting.load()) << file;
}

// A plain image file of one colour.
inline void WriteImage(const std::filesystem::path& file, int width, int height,
                       TBGRTriple colour) {
    TImageBuffer buffer(width, height, pf24RGB);
    ASSERT_FALSE(buffer.IsEmpty());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            buffer.SetPixel24(x, y, colour);
    }
    SaveImage(file, buffer);
}

struct Loaded {
    int Width = 0, Height = 0;
    int32_t FileType = 0;
    TImageBuffer Image;
};

inline void LoadImage(const std::filesystem::path& file, Loaded& out) {
    TImageIO io;
    io.SetIOBitmap(&out.Image);
    io.LoadFile(file);
    ASSERT_FALSE(io.Aborting.load()) << file;
    out.Width = out.Image.Width();
    out.Height = out.Image.Height();
    out.FileType = io.Params().FileType;
}

// The scenarios that decode and encode need the codecs of their formats; until a codec
// is registered in this build they are skipped rather than failed.
#define REQUIRE_CODECS(...)                                       \
    do {                                                          \
        for (int32_t type : {__VA_ARGS__}) {                      \
            if (!FindCodec(type))                                 \
                GTEST_SKIP() << "codec " << type << " not built"; \
        }                                                         \
    } while (0)

inline ImageEntry Row(const std::filesystem::path& file) {
    return {file.filename().string(), "", file};
}

inline std::vector<ImageEntry> Rows(const std::vector<std::filesystem::path>& files) {
    std::vector<ImageEntry> rows;
    for (const std::filesystem::path& f : files)
        rows.push_back(Row(f));
    return rows;
}

// Only the given tasks on; everything else at its defaults.
inline JobSettings Tasks(bool resize, bool convert, bool rename, bool watermark,
                         const std::filesystem::path& out) {
    JobSettings s;
    s.Resize = resize;
    s.Convert = convert;
    s.Rename = rename;
    s.Watermark = watermark;
    s.Output = out.string();
    ApplyPreset(s);
    return s;
}

// Runs a whole job on the calling thread; the elapsed time is given, not waited for.
inline void RunWholeJob(BatchProcessor& job, const JobSettings& s, std::vector<ImageEntry> rows) {
    ASSERT_EQ(job.StartJob(s, std::move(rows)), StartOutcome::Started);
    job.RunJob();
    job.FinishJob(0);
}

}  // namespace morvane::test
