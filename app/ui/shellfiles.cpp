/*
 * Collects the local file paths carried by clipboard or drag-and-drop data, preferring the file
 * manager's copied-files list over the plain URL list.
 */
#include "shellfiles.h"

#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "qtpaths.h"

namespace morvane {

namespace {

constexpr const char* kGnomeCopiedFiles = "x-special/gnome-copied-files";

std::filesystem::path LocalPath(const QUrl& url) {
    return ToPath(url.toLocalFile());
}

}  // namespace

std::vector<std::filesystem::path> LocalPathsOf(const QMimeData* data) {
    std::vector<std::filesystem::path> paths;
    if (!data)
        return paths;
    if (data->hasFormat(kGnomeCopiedFiles)) {
        // "copy" or "cut" on the first line, then one URL a line.
        const QStringList lines = QString::fromUtf8(data->data(kGnomeCopiedFiles)).split('\n');
        // The index starts at 1 so the "copy" or "cut" line is skipped; blank or remote lines are
        // dropped.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QUrl url(lines[i].trimmed());
            if (url.isLocalFile())
                paths.push_back(LocalPath(url));
        }
        // A copied-files list with no local entry falls back to the URL list.
        if (!paths.empty())
            return paths;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.push_back(LocalPath(url));
    }
    return paths;
}

}  // namespace morvane
