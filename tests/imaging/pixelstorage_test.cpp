#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imagebuffer.h"
#include "imageproc.h"
#include "pixelstorage.h"
#include "storagemode.h"
#include "tempdir.h"

namespace morvane {
namespace {

constexpr uint64_t kOneGiB = 1ull << 30;

// Sets process-wide storage values for one test and puts them back afterwards (the
// tests run on one thread, before and after which nothing else reads them).
class StorageSettings {
  public:
    StorageSettings()
        : m_threshold(DefaultTempFileThreshold), m_folder(TempFolder), m_refuse(RefusePixelBlock) {}
    ~StorageSettings() {
        DefaultTempFileThreshold = m_threshold;
        TempFolder = m_folder;
        RefusePixelBlock = m_refuse;
    }

  private:
    int64_t m_threshold;
    std::filesystem::path m_folder;
    bool (*m_refuse)(size_t, BlockUse);
};

// Whether the process maps a file of that name (the mapping of an unlinked file is shown
// with " (deleted)" after the name).
bool Mapped(const std::filesystem::path& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name.string()) != std::string::npos)
            return true;
    return false;
}

// "IMG-", eight upper-case hexadecimal digits, ".tmp".
bool IsTempFileName(const std::string& name) {
    if (name.size() != 16 || name.rfind("IMG-", 0) != 0 || name.substr(12) != ".tmp")
        return false;
    for (size_t i = 4; i < 12; ++i)
        if (!std::isdigit(uint8_t(name[i])) && (name[i] < 'A' || name[i] > 'F'))
            return false;
    return true;
}

void FillPattern(TImageBuffer& b, uint8_t seed) {
    for (int y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowPointer(y);
        for (int i = 0; i < b.RowLen(); ++i)
            row[i] = uint8_t(seed + y * 31 + i * 7);
    }
}

std::vector<uint8_t> Pixels(const TImageBuffer& b) {
    std::vector<uint8_t> out;
    const size_t bytes = size_t(b.Width()) * size_t(b.BitCount()) / 8;
    for (int y = 0; y < b.Height(); ++y)
        out.insert(out.end(), b.RowPointer(y), b.RowPointer(y) + bytes);
    return out;
}

TEST(StorageRules, ThresholdFollowsPhysicalMemory) {
    EXPECT_EQ(TempFileThresholdFor(-1, kOneGiB), 825'955'249u);
    EXPECT_EQ(TempFileThresholdFor(-1, 0), 33'554'432u) << "memory unknown";
    EXPECT_EQ(TempFileThresholdFor(5000, kOneGiB), 5000u);
    EXPECT_EQ(TempFileThresholdFor(0, kOneGiB), 0u);
    EXPECT_GT(PhysicalMemoryBytes(), 0u);
}

TEST(StorageRules, PlacementAroundTheThreshold) {
    const uint64_t t = TempFileThresholdFor(-1, kOneGiB);
    // A new buffer asks for a temporary file: from the threshold on it gets one.
    EXPECT_EQ(ChooseLocation(lkTempFile, t, t), lkTempFile);
    EXPECT_EQ(ChooseLocation(lkTempFile, t - 1, t), lkInMemory);
    EXPECT_EQ(ChooseLocation(lkInMemory, t, t), lkInMemory);
    EXPECT_EQ(ChooseLocation(lkInMemory, t + 1, t), lkTempFile);
    EXPECT_EQ(ChooseLocation(lkPlatformBitmap, t + 1, t), lkTempFile) << "no platform bitmaps";
}

TEST(StorageRules, FreeSpaceMustKeepTheReserve) {
    EXPECT_TRUE(TempFileHasRoom(1000, kTempFileReserve + 1000));
    EXPECT_FALSE(TempFileHasRoom(1000, kTempFileReserve + 999));
    EXPECT_FALSE(TempFileHasRoom(0, kTempFileReserve - 1));
}

TEST(TempFileStorage, BufferAboveTheThresholdLivesInAnUnlinkedMappedFile) {
    StorageSettings keep;
    test::TempDir dir;
    TempFolder = dir.path();
    std::filesystem::path name;
    {
        TImageBuffer b;
        b.TempFileThreshold = 100;
        ASSERT_TRUE(b.Allocate(40, 30, pf24RGB));  // 3600 bytes
        EXPECT_EQ(b.Location(), lkTempFile);
        name = b.Storage()->FileName();
        EXPECT_EQ(name.parent_path(), dir.path());
        EXPECT_TRUE(IsTempFileName(name.filename().string())) << name;
        EXPECT_FALSE(std::filesystem::exists(name)) << "unlinked at once";
        EXPECT_TRUE(Mapped(name));
        // Rows are top-down in the file, and all of them stay valid together.
        EXPECT_EQ(b.RowPointer(1) - b.RowPointer(0), b.RowLen());
        uint8_t* first = b.RowPointer(0);
        FillPattern(b, 1);
        EXPECT_EQ(first[0], 1);
        EXPECT_EQ(b.RowPointer(29)[0], uint8_t(1 + 29 * 31));

        TImageBuffer small;
        small.TempFileThreshold = 100;
        ASSERT_TRUE(small.Allocate(4, 4, pf8g));  // 16 bytes: below the threshold
        EXPECT_EQ(small.Location(), lkInMemory);
    }
    EXPECT_FALSE(Mapped(name)) << "the file goes with its buffer";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TempFileStorage, FailureNamesTheFileAndTheBufferFallsBackToMemory) {
    StorageSettings keep;
    test::TempDir dir;
    // A plain file where the folder should be: space can be read, creation fails.
    const auto notAFolder = dir / "plain";
    test::WriteBytes(notAFolder, "x");
    std::string error;
    EXPECT_EQ(PixelStorage::TempFile(10, 10, notAFolder, &error), nullptr);
    EXPECT_EQ(error.rfind("Unable to create " + (notAFolder / "IMG-").string(), 0), 0u) << error;

    TempFolder = notAFolder;
    TImageBuffer b;
    b.TempFileThreshold = 0;
    ASSERT_TRUE(b.Allocate(10, 10, pf8g));
    EXPECT_EQ(b.Location(), lkInMemory);
}

TEST(FragmentedStorage, RefusedSingleBlockGivesFourFragments) {
    StorageSettings keep;
    RefusePixelBlock = [](size_t, BlockUse use) { return use == BlockUse::Single; };
    TImageBuffer b;
    b.TempFileThreshold = UINT64_MAX;
    ASSERT_TRUE(b.Allocate(33, 10, pf24RGB));
    EXPECT_EQ(b.Location(), lkInMemory);
    ASSERT_EQ(b.Storage()->FragmentCount(), 4u);  // 3, 3, 3 and 1 rows
    FillPattern(b, 9);
    for (int y = 0; y < b.Height(); ++y)
        EXPECT_EQ(b.RowPointer(y)[b.RowLen() - 1], uint8_t(9 + y * 31 + (b.RowLen() - 1) * 7));
}

TEST(FragmentedStorage, MoreFragmentsOnlyWhileEachHoldsTenMiB) {
    StorageSettings keep;
    constexpr int64_t kRowLen = 3 << 20;
    // Fragments of more than 16 MiB refused: 4 x 10 rows (30 MiB) fail, 8 x 5 rows
    // (15 MiB) are taken.
    RefusePixelBlock = [](size_t bytes, BlockUse) { return bytes > (16u << 20); };
    auto s = PixelStorage::Fragments(kRowLen, 40);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->FragmentCount(), 8u);
    EXPECT_EQ(s->Row(39) - s->Row(35), 4 * kRowLen) << "top-down inside a fragment";
    // More than 12 MiB refused: 16 fragments of 3 rows would hold 9 MiB: give up.
    RefusePixelBlock = [](size_t bytes, BlockUse) { return bytes > (12u << 20); };
    EXPECT_EQ(PixelStorage::Fragments(kRowLen, 40), nullptr);
}

// A 5 KB fax file can describe a white page of 300 GB: many fragments would each be
// promised by the kernel, and the process killed once the rows are written.
TEST(FragmentedStorage, NeverMoreInAllThanThePhysicalMemory) {
    StorageSettings keep;
    const uint64_t physical = PhysicalMemoryBytes();
    ASSERT_GT(physical, 0u);
    constexpr int64_t kRowLen = int64_t(1) << 30;
    const int rows = int(physical / uint64_t(kRowLen)) * 2 + 8;
    size_t asked = 0;
    static size_t* count = nullptr;
    count = &asked;
    RefusePixelBlock = [](size_t, BlockUse) {
        ++*count;
        return false;
    };
    EXPECT_EQ(PixelStorage::Fragments(kRowLen, rows), nullptr);
    EXPECT_EQ(asked, 0u) << "nothing is asked of the heap";
}

TEST(FragmentedStorage, NoBlockAndNoFragmentsEndsInATemporaryFile) {
    StorageSettings keep;
    test::TempDir dir;
    TempFolder = dir.path();
    RefusePixelBlock = [](size_t, BlockUse) { return true; };
    TImageBuffer b;
    b.TempFileThreshold = UINT64_MAX;
    ASSERT_TRUE(b.Allocate(8, 8, pf8g));
    EXPECT_EQ(b.Location(), lkTempFile);
    // And with no folder to write to, Allocate fails cleanly.
    TempFolder = dir / "missing";
    TImageBuffer none;
    none.TempFileThreshold = UINT64_MAX;
    EXPECT_FALSE(none.Allocate(8, 8, pf8g));
    EXPECT_TRUE(none.IsEmpty());
}

TEST(StorageLocation, SettingTheLocationMovesPixelsPaletteAndAlpha) {
    StorageSettings keep;
    test::TempDir dir;
    TempFolder = dir.path();
    TImageBuffer b;
    b.TempFileThreshold = UINT64_MAX;
    b.Location(lkInMemory);
    ASSERT_TRUE(b.Allocate(50, 20, pf8p));
    FillPattern(b, 3);
    b.PaletteEntry(7, {1, 2, 3});
    FillPattern(*b.Alpha(), 5);
    const auto pixels = Pixels(b), alpha = Pixels(*b.Alpha());
    ASSERT_FALSE(b.Storage()->FileBytes());

    b.TempFileThreshold = 0;
    b.Alpha()->TempFileThreshold = 0;
    b.Location(lkTempFile);
    EXPECT_EQ(b.Location(), lkTempFile);
    EXPECT_EQ(b.Alpha()->Location(), lkTempFile);
    EXPECT_EQ(Pixels(b), pixels);
    EXPECT_EQ(Pixels(*b.Alpha()), alpha);
    EXPECT_EQ(b.PaletteEntry(7), (TBGRTriple{1, 2, 3}));
    EXPECT_TRUE(b.NeedsReallocate);

    // A copy between two file buffers goes through the files in 1 MiB chunks.
    TImageBuffer big;
    big.TempFileThreshold = 0;
    ASSERT_TRUE(big.Allocate(1000, 1100, pf24RGB));
    FillPattern(big, 11);
    TImageBuffer copy;
    copy.TempFileThreshold = 0;
    copy.Assign(big);
    EXPECT_EQ(copy.Location(), lkTempFile);
    EXPECT_EQ(Pixels(copy), Pixels(big));
}

// Resampling with every filter gives the same bytes whatever the layout of the source
// and destination buffers. (The whole test suites run again on each layout, too.)
TEST(StorageLayouts, EveryFilterGivesIdenticalBytesOnEveryLayout) {
    StorageSettings keep;
    auto run = [](TResampleFilter filter) {
        TImageBuffer source;
        EXPECT_TRUE(source.Allocate(67, 45, pf24RGB));
        FillPattern(source, 0);
        TImageBuffer out;
        ResampleInto(source, out, 31, 52, filter);
        return Pixels(out);
    };
    for (int f = rfNone; f <= rfProjectWB; ++f) {
        SCOPED_TRACE(f);
        DefaultTempFileThreshold = -1;
        RefusePixelBlock = nullptr;
        const auto normal = run(TResampleFilter(f));
        DefaultTempFileThreshold = 0;
        EXPECT_EQ(run(TResampleFilter(f)), normal) << "temporary files";
        DefaultTempFileThreshold = -1;
        RefusePixelBlock = [](size_t, BlockUse use) { return use == BlockUse::Single; };
        EXPECT_EQ(run(TResampleFilter(f)), normal) << "fragments";
    }
}

}  // namespace
}  // namespace morvane
