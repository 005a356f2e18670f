#pragma once

// The C side of the PNG codec: error handlers, stream callbacks and the one frame that
// library calls run in. Internal to the codec.

#include <csetjmp>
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

// Creates the structures with our error and warning handlers; nullptr on failure. Runs
// its own frame, so a library error during creation cannot jump anywhere else.
png_structp CreatePngRead(PngErrorManager& manager);
png_structp CreatePngWrite(PngErrorManager& manager);

// Reads that come short raise a library error ("Read Error"); a write that stores fewer
// bytes sets Aborting (the writer stops after its current row); flushing does nothing.
void SetPngReadStream(png_structp png, PngStreamLink& link);
void SetPngWriteStream(png_structp png, PngStreamLink& link);

}  // namespace detail
}  // namespace morvane
