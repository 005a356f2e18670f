// Every file under tests/regressions/<kind>/ (the fuzz campaigns' findings, minimised,
// and hostile files found by hand) goes through the entry point it once broke: images
// through LoadFile, ReadFileParams and the reader their extension names, settings files
// through LoadSettings, project files through ReadProjectFile. Each must end cleanly
// under the sanitizers, and a small file must cost little memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "exifcase.h"
#include "fileformats.h"
#include "heappeak.h"
#include "ioframe.h"
#include "jobsettings.h"
#include "projectfile.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Folder and file, as the case is named.
std::vector<std::string> RegressionFiles() {
    std::vector<std::string> files;
    const fs::path root = MORVANE_REGRESSIONS_DIR;
    if (!fs::is_directory(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md")
            files.push_back(fs::relative(entry.path(), root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// An EXIF block inside a small JPEG, as fuzz_exif loads it: the JPEG must load, and save.
void LoadExifCase(const fs::path& file) {
    TImageBuffer picture(16, 16, pf24RGB);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x)
            picture.SetPixel24(x, y, {uint8_t(x * 16), uint8_t(y * 16), 128});
    }
    TImageIO writer;
    writer.SetIOBitmap(&picture);
    TMemoryStream plain;
    writer.SaveJpegStream(plain);
    const std::string input = test::ReadAll(file);
    const std::vector<uint8_t> jpeg = test::ExifCaseJpeg(
        reinterpret_cast<const uint8_t*>(input.data()), input.size(), plain.Bytes());
    for (uint8_t options = 0; options < 4; ++options) {
        TImageIO io;
        io.Params().JpegAutoOrient = options & 1;
        io.Params().JpegGetExifThumbnail = options & 2;
        TMemoryStream stream(jpeg.data(), jpeg.size());
        io.LoadJpegStream(stream);
        EXPECT_FALSE(io.Aborting.load());
        EXPECT_TRUE(io.Params().HasExif);
        TMemoryStream saved;
        io.SaveJpegStream(saved);
        EXPECT_FALSE(io.Aborting.load());
    }
}

class Regression : public testing::TestWithParam<std::string> {};

TEST_P(Regression, EndsCleanlyAndCostsLittleMemory) {
    const fs::path file = fs::path(MORVANE_REGRESSIONS_DIR) / GetParam();
    const std::string kind = fs::path(GetParam()).begin()->string();
    const auto peak = test::PeakHeapDuring([&] {
        if (kind == "ini") {
            JobSettings settings;
            LoadSettings(settings, file);
        } else if (kind == "project") {
            try {
                ReadProjectFile(file);
            } catch (const std::exception&) {
            }
        } else if (kind == "exif") {
            LoadExifCase(file);
        } else {
            TImageIO io;
            io.LoadFile(file);
            io.ReadFileParams(file);
            if (const TFileFormatInfo* format = FindFormatOfFileName(file))
                io.LoadFileFormat(file, format->FileType);
        }
    });
    // Up to 64 MB of pixels are made before any data is looked at (a cut file keeps the
    // rows it holds); beyond that a file must pay for what it costs.
    if (peak) {
        EXPECT_LT(*peak, uint64_t(96) << 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Regression, testing::ValuesIn(RegressionFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Regression);

}  // namespace
}  // namespace morvane
