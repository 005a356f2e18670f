#pragma once

// What the fuzz targets share: the input as a file, the checks on a decoded image, and
// the way a failed check is reported.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "ioframe.h"

namespace morvane::fuzz {

// Ends the run as a finding: libFuzzer keeps the input that led here.
[[noreturn]] void Finding(const char* what);

// The input as a file without touching a disk (a memfd, named by its /proc path), for
// the entry points that take a file name. Aborts when the system refuses one.
class MemoryFile {
  public:
    MemoryFile(const uint8_t* data, size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

// A folder of this process for files a target writes, made on first use.
const std::filesystem::path& ScratchFolder();

// How an image target reaches its format through the frame.
struct ImageFormat {
    int32_t FileType = 0;
    void (TImageIO::*Load)(TStream&) = nullptr;
    // Lossless formats: a save and a second load must give the same pixels.
    void (TImageIO::*Save)(TStream&) = nullptr;
    // False where the writer may merge colours (a palette format): then only the size
    // must survive the round trip.
    bool ExactColours = true;
    // Images with a longer side skip the round trip (0: no limit), where the reader
    // refuses such sides unless enough data follows and a save may compress below that.
    int32_t RoundTripMaxSide = 0;
};

// Loads `data` with the format's reader through a memory stream, the way a job loads a
// file (the last input byte's low bit asks for the file's native pixel format). When the
// load succeeds: ReadFileParams on the same bytes must report the size decoded, and a
// lossless format must survive a save and a second load pixel for pixel.
void CheckImage(const uint8_t* data, size_t size, const ImageFormat& format);

}  // namespace morvane::fuzz
