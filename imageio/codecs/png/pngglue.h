#pragma once

// The C side of the PNG codec: error handlers, stream callbacks and the one frame that
// library calls run in. Internal to the codec.

#include <csetjmp>
#include <cstdint>
#include <type_traits>

#include <png.h>

namespace morvane {

class TStream;
struct TProgressRec;

namespace detail {

// The library's error handler longjmps to `jump`; warnings are ignored.
struct PngErrorManager {
    std::jmp_buf jump;
    char message[160];
};

// Runs `call` (a closure owning nothing with a destructor, calling library functions
// only) with the library's error exit aimed here. Returns false when the library raised;
// manager.message then holds its text. Nothing with a destructor lives in the frames a
// longjmp leaves: this frame, the closure, our callbacks and the library's own.
template <typename Call>
[[gnu::noinline]] bool PngTry(PngErrorManager& manager, Call call) {
    static_assert(std::is_trivially_destructible_v<Call>);
    if (setjmp(manager.jump) != 0)
        return false;
    call();
    return true;
}

// What the stream callbacks reach through the library's I/O pointer.
struct PngStreamLink {
    TStream* stream;
    TProgressRec* progress;
};

// Deflate makes at most 1032 bytes of each byte it is given.
inline constexpr uint64_t kMaxInflateRatio = 1032;

// What the library may allocate while it reads one file. It allocates (and clears) a
// chunk it keeps whole, or the text it inflates from one, before reading it, so a header
// of a few bytes could otherwise cost gigabytes. A block is granted when it is small,
// when it is no longer than a row (`rowBytes`, known once the header is read), or when
// it is at most 8 MB and the file's bytes could hold or inflate to it; the blocks alive
// together stay within 64 MB beside the rows. A refused block makes the library raise or
// skip the chunk.
struct PngReadBudget {
    uint64_t fileBytes = 0;  // bytes of the file from the signature on
    uint64_t rowBytes = 0;   // the longest row buffer the library may make
    uint64_t live = 0;       // bytes granted and not yet freed
};

// The longest row buffer the library makes for an image `width` pixels wide: 8-pixel
// aligned, 64 bits a pixel at most (16-bit samples with alpha), with its filter byte and
// padding.
uint64_t PngRowAllowance(uint32_t width);

// Creates the structures with our error and warning handlers; nullptr on failure. Runs
// its own frame, so a library error during creation cannot jump anywhere else. A read
// structure allocates through `budget`, which must outlive it.
png_structp CreatePngRead(PngErrorManager& manager, PngReadBudget& budget);
png_structp CreatePngWrite(PngErrorManager& manager);

// Reads that come short raise a library error ("Read Error"); a write that stores fewer
// bytes sets Aborting (the writer stops after its current row); flushing does nothing.
void SetPngReadStream(png_structp png, PngStreamLink& link);
void SetPngWriteStream(png_structp png, PngStreamLink& link);

}  // namespace detail
}  // namespace morvane
