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

#include "fileformats.h"
#include "heappeak.h"
#include "ioframe.h"
#include "jobsettings.h"
#include "projectfile.h"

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
