#pragma once

#include <filesystem>
#include <string>

namespace morvane::test {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file (empty when it cannot be read).
std::string ReadAll(const std::filesystem::path& file);
// Writes `bytes` as the whole content of `file`, making its folders first.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace morvane::test
