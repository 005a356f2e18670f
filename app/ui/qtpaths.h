#pragma once

#include <QString>
#include <filesystem>

namespace morvane {

// File names cross between Qt and the core as UTF-8, the file-name encoding here.
inline std::filesystem::path ToPath(const QString& name) {
    return std::filesystem::path(name.toStdString());
}
inline QString FromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace morvane
