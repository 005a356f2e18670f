#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imagingdefs.h"

// Where the pixels of a TImageBuffer live: one heap block (rows bottom-up), a set of heap
// fragments when no single block can be had (rows top-down inside each fragment), or a
// temporary file for images larger than a share of physical memory. The file is mapped
// into memory, so on every layout all rows stay valid together until the storage goes;
// no algorithm needs a second way of reaching rows.

namespace morvane {

// Process-wide, set at start-up and only read afterwards.
// Byte count from which new buffers keep their pixels in a temporary file; -1 derives it
// from the physical memory (see TempFileThresholdFor).
extern int64_t DefaultTempFileThreshold;
// Folder of the temporary files; empty means the system's temporary folder.
extern std::filesystem::path TempFolder;

enum class BlockUse : uint8_t { Single, Fragment };
// Asked before every heap block of pixels is taken; returning true refuses the block as
// if the heap had none. Null (the default) refuses nothing. Tests use it to make every
// buffer fragmented.
extern bool (*RefusePixelBlock)(size_t bytes, BlockUse use);

// Free disk space a temporary file must leave untouched, in bytes.
inline constexpr uint64_t kTempFileReserve = 128'000'000;
inline constexpr uint64_t kUnknownMemoryThreshold = 32ull << 20;

// Total physical memory in bytes, 0 when it cannot be read.
uint64_t PhysicalMemoryBytes();
// The threshold rule: `defaultThreshold` itself when it is 0 or more; otherwise
// Trunc(physicalMemory / 1.3), or 32 MiB when the physical memory is unknown (0).
uint64_t TempFileThresholdFor(int64_t defaultThreshold, uint64_t physicalMemory);
// The threshold a new buffer takes: the rule above on the process-wide values.
uint64_t CurrentTempFileThreshold();
// The first placing step: a temporary-file request below the threshold goes to memory, a
// memory request above it to a temporary file (a new buffer asks for a temporary file, so
// it lands there from the threshold on). A platform bitmap does not exist
// here, so such a request is a memory request.
TLocationKind ChooseLocation(TLocationKind requested, uint64_t size, uint64_t threshold);
// Whether a file of `size` bytes fits in `available` free bytes, leaving the reserve.
bool TempFileHasRoom(uint64_t size, uint64_t available);

class PixelStorage {
  public:
    ~PixelStorage();
    PixelStorage(const PixelStorage&) = delete;
    PixelStorage& operator=(const PixelStorage&) = delete;

    // Each returns nullptr when the storage cannot be had; `rowLen` > 0, `height` > 0.
    // One block of rowLen x height + 128 bytes, pixels from its first 64-byte-aligned
    // address. Allocator kind 0 takes the general heap, 1 the zero-filled "global" heap,
    // 2 the first for requests below 1 MiB and the second for larger ones or when the
    // first fails (on this platform both are the C library's heap).
    static std::unique_ptr<PixelStorage> Block(int64_t rowLen, int height, uint8_t allocatorKind);
    // Fragments of ceil(height / N) rows, N = 4, 8, 16, ... while N < height; a retry
    // with N above 4 is only made when a fragment would still hold 10 MiB or more. Never
    // more in all than the physical memory.
    static std::unique_ptr<PixelStorage> Fragments(int64_t rowLen, int height);
    // A file "IMG-XXXXXXXX.tmp" in `folder`, unlinked at once (it goes with the storage,
    // or with the process), mapped into memory with its disk blocks reserved. Nothing is
    // created when the folder's free space minus the reserve is below the size. On
    // failure `error` (when given) receives the reason, "Unable to create " and the name
    // when the file cannot be made.
    static std::unique_ptr<PixelStorage> TempFile(int64_t rowLen, int height,
                                                  const std::filesystem::path& folder,
                                                  std::string* error = nullptr);

    // Row r, 0 = top.
    uint8_t* Row(int row) const {
        if (m_fragments.empty())
            return m_first + ptrdiff_t(row) * m_step;
        return m_fragments[size_t(row / m_rowsPerFragment)].get() +
               size_t(row % m_rowsPerFragment) * size_t(m_rowLen);
    }
    TLocationKind Location() const { return m_file ? lkTempFile : lkInMemory; }
    size_t FragmentCount() const { return m_fragments.size(); }
    int64_t RowLen() const { return m_rowLen; }
    int Height() const { return m_height; }
    // The mapped file's bytes (rows top-down) for file-to-file copies; null otherwise.
    uint8_t* FileBytes() const { return m_file ? m_first : nullptr; }
    // The name the temporary file had (it is unlinked already); empty for memory.
    const std::filesystem::path& FileName() const { return m_fileName; }

  private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    using HeapBlock = std::unique_ptr<uint8_t, FreeDeleter>;

    PixelStorage(int64_t rowLen, int height) : m_rowLen(rowLen), m_height(height) {}

    int64_t m_rowLen;
    int m_height;
    uint8_t* m_first = nullptr;  // row 0 in the block and file layouts
    ptrdiff_t m_step = 0;        // bytes from one row to the next below it
    HeapBlock m_block;
    std::vector<HeapBlock> m_fragments;
    int m_rowsPerFragment = 0;
    bool m_file = false;
    size_t m_mappedBytes = 0;
    std::filesystem::path m_fileName;
};

}  // namespace morvane
