#include "pngglue.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "checkedsize.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane::detail {

namespace {

// These run inside library calls: no exception may leave them, and nothing they own has
// a destructor when they longjmp.
[[noreturn]] void ErrorExit(png_structp png, png_const_charp message) {
    auto* manager = static_cast<PngErrorManager*>(png_get_error_ptr(png));
    std::strncpy(manager->message, message ? message : "", sizeof(manager->message) - 1);
    manager->message[sizeof(manager->message) - 1] = '\0';
    std::longjmp(manager->jump, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep data, size_t length) {
    auto* link = static_cast<PngStreamLink*>(png_get_io_ptr(png));
    bool complete = false;
    try {
        complete = link->stream->ReadExact(data, length);
    } catch (...) {
        complete = false;
    }
    if (!complete)
        png_error(png, "Read Error");
}

void WriteData(png_structp png, png_bytep data, size_t length) {
    auto* link = static_cast<PngStreamLink*>(png_get_io_ptr(png));
    size_t written = 0;
    try {
        written = link->stream->Write(data, length);
    } catch (...) {
        written = 0;
    }
    if (written != length)
        link->progress->Abort(kAbortWriteFailed);
}

void Flush(png_structp) {}

}  // namespace

namespace {

constexpr uint64_t kSmallBlock = uint64_t(64) << 10;    // structures, zlib's window
constexpr uint64_t kMaxChunkBytes = uint64_t(8) << 20;  // a chunk, or the text inflated from one
constexpr uint64_t kLiveBudget = kUnguardedImageBytes;  // beside the row buffers

// Each block carries its size in front, so that freeing it returns it to the budget.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

bool Grants(const PngReadBudget& budget, uint64_t size) {
    const bool fits = size <= kSmallBlock || size <= budget.rowBytes ||
                      (size <= kMaxChunkBytes &&
                       DataCouldFill(size, budget.fileBytes + 1, kMaxInflateRatio));
    const auto live = CheckedAdd(budget.live, size);
    const auto most = CheckedAdd(kLiveBudget, CheckedMul(budget.rowBytes, 4).value_or(UINT64_MAX))
                          .value_or(UINT64_MAX);
    return fits && live && *live <= most;
}

png_voidp Allocate(png_structp png, png_alloc_size_t size) {
    auto* budget = static_cast<PngReadBudget*>(png_get_mem_ptr(png));
    if (!budget || !Grants(*budget, size) || size > SIZE_MAX - kBlockHeader)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->live += size;
    return block + kBlockHeader;
}

void Free(png_structp png, png_voidp pointer) {
    if (!pointer)
        return;
    auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    png_alloc_size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (auto* budget = static_cast<PngReadBudget*>(png_get_mem_ptr(png)))
        budget->live -= std::min<uint64_t>(budget->live, size);
    std::free(block);
}

// The library may raise while it sets up, so creation runs in the error frame too.
template <typename Create>
png_structp CreatePng(PngErrorManager& manager, Create create) {
    static_assert(std::is_trivially_destructible_v<Create>);
    png_structp png = nullptr;
    png_structp* out = &png;
    if (!PngTry(manager, [out, create] { *out = create(); }))
        return nullptr;
    return png;
}

}  // namespace

uint64_t PngRowAllowance(uint32_t width) {
    return (uint64_t(width) + 8) * 8 + 64;
}

png_structp CreatePngRead(PngErrorManager& manager, PngReadBudget& budget) {
    PngErrorManager* m = &manager;
    PngReadBudget* b = &budget;
    png_structp png = CreatePng(manager, [m, b] {
        return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, m, ErrorExit, IgnoreWarning, b,
                                        Allocate, Free);
    });
    // Stated here rather than left to how the library was built: the row allowance
    // assumes its width limit, the text budget its chunk limit.
    if (png && !PngTry(manager, [png] {
            png_set_user_limits(png, 1000000, 1000000);
            png_set_chunk_malloc_max(png, kMaxChunkBytes);
        })) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    return png;
}

png_structp CreatePngWrite(PngErrorManager& manager) {
    PngErrorManager* m = &manager;
    return CreatePng(manager, [m] {
        return png_create_write_struct(PNG_LIBPNG_VER_STRING, m, ErrorExit, IgnoreWarning);
    });
}

void SetPngReadStream(png_structp png, PngStreamLink& link) {
    png_set_read_fn(png, &link, ReadData);
}

void SetPngWriteStream(png_structp png, PngStreamLink& link) {
    png_set_write_fn(png, &link, WriteData, Flush);
}

}  // namespace morvane::detail
