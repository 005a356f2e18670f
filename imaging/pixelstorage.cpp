/*
 * Chooses where an image's pixels live and allocates them in one of three forms: one heap block
 * stored bottom-up, a set of heap fragments holding equal row counts, or an unlinked temporary
 * file mapped into memory and stored top-down. The size limit for memory comes from
 * DefaultTempFileThreshold or, when that is negative, from the machine's physical memory.
 * ChooseLocation compares an image's size against that limit. RefusePixelBlock, when set, can veto
 * a block or fragment allocation before it is made. Sizes are computed with checked arithmetic, so
 * an overflow fails the allocation.
 */
#include "pixelstorage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "checkedsize.h"

namespace morvane {

// Negative: the threshold is derived from physical memory; zero or more is used as it stands.
int64_t DefaultTempFileThreshold = -1;
std::filesystem::path TempFolder;
// Returning true makes Block or Fragments treat that allocation as failed.
bool (*RefusePixelBlock)(size_t bytes, BlockUse use) = nullptr;

namespace {

constexpr uint64_t kBaseAlignment = 64;
// Extra bytes per block, more than the up to 63 lost to aligning the base to 64.
constexpr uint64_t kBlockSlack = 128;
// allocatorKind 2 uses malloc below this size (1 MiB) and calloc above it.
constexpr uint64_t kGeneralHeapLimit = 1 << 20;
// After the first round, Fragments gives up rather than split into pieces below 10 MiB.
constexpr uint64_t kMinFragmentBytes = 10 << 20;
constexpr int kFirstFragmentCount = 4;

bool Refused(size_t bytes, BlockUse use) {
    return RefusePixelBlock && RefusePixelBlock(bytes, use);
}

uint8_t* GeneralHeap(size_t bytes) {
    return static_cast<uint8_t*>(std::malloc(bytes));
}
// Zero-filled, unlike GeneralHeap's malloc.
uint8_t* GlobalHeap(size_t bytes) {
    return static_cast<uint8_t*>(std::calloc(bytes, 1));
}

}  // namespace

uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Zero stands for unknown, also when the product overflows.
    return CheckedMul(uint64_t(pages), uint64_t(pageSize)).value_or(0);
}

uint64_t TempFileThresholdFor(int64_t defaultThreshold, uint64_t physicalMemory) {
    if (defaultThreshold >= 0)
        return uint64_t(defaultThreshold);
    // Example: 20 bytes give 20 / 13 * 10 = 10, plus 7 * 10 / 13 = 5, so 15, the truncation of 20
    // / 1.3.
    if (physicalMemory == 0)
        return kUnknownMemoryThreshold;
    // Trunc(m / 1.3) = Trunc(10 m / 13), without overflowing 10 m.
    return physicalMemory / 13 * 10 + physicalMemory % 13 * 10 / 13;
}

uint64_t CurrentTempFileThreshold() {
    // Physical memory is read once, but DefaultTempFileThreshold is read on every call, so
    // changing it takes effect at once.
    static const uint64_t physical = PhysicalMemoryBytes();
    return TempFileThresholdFor(DefaultTempFileThreshold, physical);
}

TLocationKind ChooseLocation(TLocationKind requested, uint64_t size, uint64_t threshold) {
    // At a size equal to the threshold the request stands: a temporary file stays a file, and
    // anything else stays in memory.
    if (requested == lkTempFile)
        return size < threshold ? lkInMemory : lkTempFile;
    return size > threshold ? lkTempFile : lkInMemory;
}

bool TempFileHasRoom(uint64_t size, uint64_t available) {
    // The reserve is checked first so the subtraction cannot wrap.
    return available >= kTempFileReserve && available - kTempFileReserve >= size;
}

void PixelStorage::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

PixelStorage::~PixelStorage() {
    // Only file storage has a mapping to undo.
    if (m_file && m_first)
        munmap(m_first, m_mappedBytes);
}

std::unique_ptr<PixelStorage> PixelStorage::Block(int64_t rowLen, int height,
                                                  uint8_t allocatorKind) {
    const auto size = CheckedImageBytes(rowLen, height);
    const auto blockSize = size ? CheckedAdd(*size, kBlockSlack) : std::nullopt;
    if (!blockSize || *blockSize > uint64_t(PTRDIFF_MAX) ||
        Refused(size_t(*blockSize), BlockUse::Single))
        return nullptr;
    const size_t bytes = size_t(*blockSize);
    uint8_t* raw = nullptr;
    // Kind 0 takes malloc only, and kind 2 tries malloc under kGeneralHeapLimit. calloc serves
    // every other nonzero kind, and any kind-2 request that malloc failed.
    if (allocatorKind == 0 || (allocatorKind == 2 && bytes < kGeneralHeapLimit))
        raw = GeneralHeap(bytes);
    if (!raw && allocatorKind != 0)
        raw = GlobalHeap(bytes);
    if (!raw)
        return nullptr;
    std::unique_ptr<PixelStorage> s(new PixelStorage(rowLen, height));
    s->m_block.reset(raw);
    const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    // Rounds up to 64: an address 16 past a boundary moves 48 bytes, and an aligned one stays,
    // since the final % 64 turns 64 into 0.
    uint8_t* base = raw + (kBaseAlignment - address % kBaseAlignment) % kBaseAlignment;
    // Bottom-up: row 0 (the top) is the last row of the block.
    s->m_first = base + size_t(rowLen) * size_t(height - 1);
    s->m_step = -ptrdiff_t(rowLen);
    return s;
}

std::unique_ptr<PixelStorage> PixelStorage::Fragments(int64_t rowLen, int height) {
    if (rowLen <= 0 || height <= 0)
        return nullptr;
    // Pieces each small enough to be promised (the kernel overcommits) could together
    // promise more than the machine holds: the process would be killed once the rows are
    // written. Such an image belongs in a temporary file or nowhere.
    const auto total = CheckedImageBytes(rowLen, height);
    static const uint64_t physical = PhysicalMemoryBytes();
    // The whole image may not exceed physical memory when that is known.
    if (!total || (physical > 0 && *total > physical))
        return nullptr;
    for (int64_t n = kFirstFragmentCount;; n *= 2) {
        // Example: height 1000 starts at 4 pieces of 250 rows, then 8 of 125. The rounded-up row
        // count can leave fewer pieces than n: height 9 with n 8 gives 2 rows each and 5 pieces.
        const int64_t rowsPer = (height + n - 1) / n;
        const auto fragmentBytes = CheckedImageBytes(rowLen, rowsPer);
        if (!fragmentBytes || *fragmentBytes > uint64_t(PTRDIFF_MAX))
            return nullptr;
        // Rounds after the first stop once pieces would fall below kMinFragmentBytes.
        if (*fragmentBytes < kMinFragmentBytes && n > kFirstFragmentCount)
            return nullptr;
        std::unique_ptr<PixelStorage> s(new PixelStorage(rowLen, height));
        s->m_rowsPerFragment = int(rowsPer);
        const int64_t count = (height + rowsPer - 1) / rowsPer;
        bool complete = true;
        for (int64_t i = 0; i < count && complete; ++i) {
            uint8_t* block = Refused(size_t(*fragmentBytes), BlockUse::Fragment)
                                 ? nullptr
                                 : GlobalHeap(size_t(*fragmentBytes));
            complete = block != nullptr;
            if (block)
                s->m_fragments.emplace_back(block);
        }
        // On any failure the partial storage is dropped, and the next round tries twice as many
        // smaller pieces.
        if (complete)
            return s;
        // No further halving once n doubled would reach the row count.
        if (n * 2 >= height)
            return nullptr;
    }
}

std::unique_ptr<PixelStorage> PixelStorage::TempFile(int64_t rowLen, int height,
                                                     const std::filesystem::path& folder,
                                                     std::string* error) {
    // Each failure records its reason in *error when one is given, and returns null.
    auto fail = [&](std::string why) -> std::unique_ptr<PixelStorage> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    const auto size = CheckedImageBytes(rowLen, height);
    if (!size || *size > uint64_t(PTRDIFF_MAX))
        return fail("Image too large");
    std::error_code ec;
    const std::filesystem::path dir =
        folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
    const auto space = std::filesystem::space(dir, ec);
    if (ec || !TempFileHasRoom(*size, space.available))
        return fail("Not enough free space in " + dir.string());

    std::random_device random;
    // Each drawn value prints as eight upper-case hex digits in the name.
    std::uniform_int_distribution<uint32_t> draw(0, 2147483646);
    std::filesystem::path name;
    int fd = -1;
    // A new number while a file of that name exists; O_EXCL makes the test and the
    // creation one step.
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", draw(random));
        name = dir / ("IMG-" + std::string(hex) + ".tmp");
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name clash tries again, up to 64 times; any other error stops at once.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail("Unable to create " + name.string());
    // Nobody else needs the name: the file goes when the mapping does, or the process.
    unlink(name.c_str());
    // Reserving the blocks now turns a full disk into a failed allocation here instead
    // of a fault at the first write into a sparse mapping.
    const int reserved = posix_fallocate(fd, 0, off_t(*size));
    // posix_fallocate returns its error instead of setting errno. Where the file system does not
    // support it, ftruncate still sizes the file, leaving it sparse.
    if (reserved != 0 && (reserved != EOPNOTSUPP || ftruncate(fd, off_t(*size)) != 0)) {
        close(fd);
        return fail("Unable to create " + name.string());
    }
    void* mapped = mmap(nullptr, size_t(*size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the file open, so the descriptor is not needed after mmap.
    close(fd);
    if (mapped == MAP_FAILED)
        return fail("Unable to create " + name.string());
    std::unique_ptr<PixelStorage> s(new PixelStorage(rowLen, height));
    s->m_file = true;
    s->m_first = static_cast<uint8_t*>(mapped);
    // Top-down, unlike Block: row 0 is the start of the mapping.
    s->m_step = ptrdiff_t(rowLen);
    s->m_mappedBytes = size_t(*size);
    // The name no longer exists on disk after unlink.
    s->m_fileName = name;
    return s;
}

}  // namespace morvane
