#include "unit_Insert.h"

namespace morvane {

Tfrm_Insert::Tfrm_Insert(std::vector<std::filesystem::path> pendingPaths,
                         std::vector<ImageEntry> existingRows, TImageIO& sizeIO,
                         QWidget* parent)
    : QDialog(parent),
      PendingPaths(std::move(pendingPaths)),
      ExistingRows(std::move(existingRows)),
      SizeIO(sizeIO) {}

}  // namespace morvane
