#include "fuzzsupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "imagebuffer.h"
#include "pixelstorage.h"
#include "streams.h"

namespace morvane::fuzz {

void Finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
    m_fd = memfd_create("morvane-fuzz", MFD_CLOEXEC);
    if (m_fd < 0)
        Finding("memfd_create failed");
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(m_fd, data + done, size - done);
        if (n <= 0)
            Finding("writing the memfd failed");
        done += size_t(n);
    }
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
}

MemoryFile::~MemoryFile() {
    close(m_fd);
}

const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "morvane-fuzz-XXXXXX").string();
        if (!mkdtemp(name.data()))
            Finding("mkdtemp failed");
        return std::filesystem::path(name);
    }();
    return folder;
}

namespace {

// The campaign's budget for one allocation (scripts/fuzz.sh: -malloc_limit_mb) holds for
// a pixel buffer as a whole. A fax page may honestly describe gigabytes of white in a few
// bytes (one bit a row, whatever the width): a user's machine holds that in memory or a
// temporary file, the fuzzer's process may not. Larger buffers, in pieces or in a file,
// are refused as a full heap would refuse them, and the load ends cleanly.
// Set on the first image, once every global (TempFolder among them) has been built.
constexpr size_t kPixelBudget = size_t(256) << 20;
void KeepPixelsWithinBudget() {
    static const bool set = [] {
        RefusePixelBlock = [](size_t bytes, BlockUse use) {
            return use == BlockUse::Fragment || bytes > kPixelBudget;
        };
        TempFolder = "/proc/no-temporary-pixel-files";
        return true;
    }();
    (void)set;
}

// The round trip runs up to this many pixels: beyond, a save and a load under the
// sanitizers would take the time budget of an input.
constexpr int64_t kRoundTripPixels = int64_t(4) << 20;

// Whether `b` shows what `a` shows: the same size, and the same colours wherever a pixel
// is visible. Alpha must come back as it was, except that a writer with a single
// transparent palette entry makes every pixel below full opacity transparent; what a
// transparent pixel hides may change. With `twoColours`, only which pixels share a colour
// must survive: one bit a pixel is written as black and white.
bool SamePixels(const TImageBuffer& a, const TImageBuffer& b, bool twoColours) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    auto opacity = [](const TImageBuffer& image) -> const TImageBuffer* {
        const TImageBuffer* alpha = image.AlphaIfAny();
        return alpha && !alpha->FullyOpaque ? alpha : nullptr;
    };
    const TImageBuffer* alphaA = opacity(a);
    const TImageBuffer* alphaB = opacity(b);
    auto key = [](TBGRTriple c) { return (uint32_t(c.rgbtRed) << 16) | (uint32_t(c.rgbtGreen) << 8) | c.rgbtBlue; };
    std::map<uint32_t, uint32_t> forward, backward;
    for (int y = 0; y < a.Height(); ++y) {
        const uint8_t* rowA = alphaA ? alphaA->RowPointer(y) : nullptr;
        const uint8_t* rowB = alphaB ? alphaB->RowPointer(y) : nullptr;
        for (int x = 0; x < a.Width(); ++x) {
            const int va = rowA ? rowA[x] : 255, vb = rowB ? rowB[x] : 255;
            if (va != vb && !(va < 255 && vb == 0))
                return false;
            if (vb == 0)
                continue;
            const uint32_t p = key(a.PixelAsRGB(x, y)), q = key(b.PixelAsRGB(x, y));
            if (!twoColours) {
                if (p != q)
                    return false;
                continue;
            }
            const auto f = forward.emplace(p, q).first;
            const auto g = backward.emplace(q, p).first;
            if (f->second != q || g->second != p)
                return false;
        }
    }
    return true;
}

}  // namespace

void CheckImage(const uint8_t* data, size_t size, const ImageFormat& format) {
    KeepPixelsWithinBudget();
    const bool native = size > 0 && (data[size - 1] & 1);
    TImageIO io;
    io.NativePixelFormat(native);
    TMemoryStream input(data, size);
    try {
        (io.*format.Load)(input);
    } catch (const std::exception&) {
        return;  // the frame raises only for files; a stream load that raises is still a clean failure
    }
    TImageBuffer& image = *io.IOBitmap();
    if (io.Aborting || image.IsEmpty())
        return;

    {
        MemoryFile file(data, size);
        TImageIO reader;
        reader.NativePixelFormat(native);
        reader.ReadFileParams(file.Path());
        if (!reader.Aborting && reader.Params().FileType == format.FileType &&
            (reader.Params().Width != image.Width() || reader.Params().Height != image.Height()))
            Finding("ReadFileParams reports another size than the load decodes");
    }

    if (!format.Save || int64_t(image.Width()) * image.Height() > kRoundTripPixels)
        return;
    if (format.RoundTripMaxSide > 0 &&
        (image.Width() > format.RoundTripMaxSide || image.Height() > format.RoundTripMaxSide))
        return;
    // A file of 2 or 4 bits a sample is written back at its depth through the quantizer,
    // whose grey ramp and colour reduction may merge colours: only the size must survive.
    const int bits = io.Params().BitsPerSample;
    const bool twoColours = bits == 1;
    const bool colours = format.ExactColours && (bits == 1 || bits >= 8);
    TMemoryStream saved;
    try {
        (io.*format.Save)(saved);
    } catch (const std::exception& error) {
        Finding(("a loaded image fails to save: " + std::string(error.what())).c_str());
    }
    if (io.Aborting)
        Finding("a loaded image fails to save");
    TImageIO again;
    again.NativePixelFormat(native);
    saved.Seek(0);
    (again.*format.Load)(saved);
    if (again.Aborting)
        Finding("a saved image does not load");
    const TImageBuffer& back = *again.IOBitmap();
    if (colours ? !SamePixels(image, back, twoColours)
                : back.Width() != image.Width() || back.Height() != image.Height())
        Finding("a save and a second load change the pixels of a lossless format");
}

}  // namespace morvane::fuzz
