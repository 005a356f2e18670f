#pragma once

#include <QString>
#include <filesystem>
#include <string_view>
#include <vector>

class QMimeData;

namespace morvane {

// A file-dialog filter written as description|patterns pairs ("Bitmaps (*.bmp)|*.bmp|...",
// patterns separated by ";") as Qt name filters: each description with its patterns in
// parentheses, blank-separated, the filters joined by ";;".
QString QtNameFilters(std::string_view pairs);

// The local files and folders a clipboard or a drop carries: the file manager's
// "x-special/gnome-copied-files" list when present, else the URL list. Remote URLs are
// left out; the order is kept.
std::vector<std::filesystem::path> LocalPathsOf(const QMimeData* data);

}  // namespace morvane
