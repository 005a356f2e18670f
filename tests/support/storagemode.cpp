#include "storagemode.h"

#include <cstdlib>
#include <string_view>

#include "pixelstorage.h"

namespace morvane::test {
namespace {

bool RefuseSingleBlocks(size_t, BlockUse use) {
    return use == BlockUse::Single;
}

StorageMode ReadMode() {
    const char* value = std::getenv("MORVANE_TEST_STORAGE");
    const std::string_view mode = value ? value : "";
    if (mode == "tempfile") {
        DefaultTempFileThreshold = 0;
        return StorageMode::TempFile;
    }
    if (mode == "fragments") {
        RefusePixelBlock = RefuseSingleBlocks;
        return StorageMode::Fragments;
    }
    return StorageMode::Normal;
}

// Set before main, as the process-wide storage values are set at start-up.
const StorageMode kMode = ReadMode();

}  // namespace

StorageMode CurrentStorageMode() {
    return kMode;
}

}  // namespace morvane::test
