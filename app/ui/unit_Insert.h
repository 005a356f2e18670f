#pragma once

#include <QDialog>

#include <filesystem>
#include <vector>

#include "importer.h"

namespace morvane {

class TImageIO;

// The folder-import dialog: searches the pending paths, then adds the images found.
class Tfrm_Insert : public QDialog {
    Q_OBJECT
  public:
    // Search and add phases on workers when shown; sizes through `sizeIO` (the window's
    // stand-alone TImageIO); `existingRows` is the list as it stands.
    Tfrm_Insert(std::vector<std::filesystem::path> pendingPaths,
                std::vector<ImageEntry> existingRows, TImageIO& sizeIO,
                QWidget* parent = nullptr);

  signals:
    void rowAdded(const morvane::ImageEntry& entry);  // on the UI thread, in order

  private:
    std::vector<std::filesystem::path> PendingPaths;
    std::vector<ImageEntry> ExistingRows;
    TImageIO& SizeIO;
};

}  // namespace morvane
