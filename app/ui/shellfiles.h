#pragma once

#include <filesystem>
#include <vector>

class QMimeData;

namespace morvane {

// The local files and folders a clipboard or a drop carries: the file manager's
// "x-special/gnome-copied-files" list when present, else the URL list. Remote URLs are
// left out; the order is kept.
std::vector<std::filesystem::path> LocalPathsOf(const QMimeData* data);

}  // namespace morvane
