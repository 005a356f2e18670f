#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "checkedsize.h"
#include "compress/lzw.h"
#include "gifcodec.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr int32_t kDefaultDpi = 300;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr size_t kReadBuffer = 64 * 1024;

using ColorTable = std::array<TBGRTriple, 256>;

// A table of 2^bits entries read from the file; the entries after them stay black, so
// any index byte finds a colour.
bool ReadColorTable(TStream& stream, int bits, ColorTable& table) {
    uint8_t rgb[3 * 256];
    const size_t entries = size_t(1) << bits;
    if (!stream.ReadExact(rgb, 3 * entries))
        return false;
    table.fill(TBGRTriple{});
    for (size_t i = 0; i < entries; ++i)
        table[i] = TBGRTriple{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
    return true;
}

// Logical screen descriptor and global colour table.
struct GifScreen {
    char Version[6] = {};
    uint16_t Width = 0, Height = 0;
    uint8_t Flags = 0, BackgroundIndex = 0, AspectRatio = 0;
    int TableBits = 0;  // 0: no global table
    ColorTable Table{};
};

// One image descriptor, its local table and the graphic control extension met before it
// (zeros without one).
struct GifImage {
    uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
    uint8_t Flags = 0;
    int LocalBits = 0;  // 0: no local table
    ColorTable Local{};
    uint8_t ControlFlags = 0;
    uint16_t Delay = 0;
    uint8_t TransparentIndex = 0;

    bool Interlaced() const { return (Flags & 0x40) != 0; }
    bool HasTransparency() const { return (ControlFlags & 1) != 0; }
    int Disposal() const { return (ControlFlags >> 2) & 7; }
};

// The colour table an image uses: its own, else the global one. A file with neither
// (there are some) shows its indexes as grey levels, as other decoders do.
struct TableInUse {
    const ColorTable* Table;
    int Bits;
};
const ColorTable& GreyRamp() {
    static const ColorTable ramp = [] {
        ColorTable table;
        for (int i = 0; i < 256; ++i)
            table[size_t(i)] = TBGRTriple{uint8_t(i), uint8_t(i), uint8_t(i)};
        return table;
    }();
    return ramp;
}
TableInUse TableOf(const GifImage& image, const GifScreen& screen) {
    if (image.LocalBits > 0)
        return {&image.Local, image.LocalBits};
    if (screen.TableBits > 0)
        return {&screen.Table, screen.TableBits};
    return {&GreyRamp(), 8};
}

// Whether `bytes` of GIF data could give `pixels` pixels. An index buffer, its bitmap and
// an alpha mask cost about 5 bytes a pixel; up to kUnguardedImageBytes of them are always
// allowed, so a cut file keeps the rows it holds.
bool DataCouldGive(uint64_t pixels, uint64_t bytes) {
    return pixels * 5 <= kUnguardedImageBytes || DataCouldFill(pixels, bytes, kLzwMaxExpansion);
}

// Walks the blocks of a GIF file, image descriptor by image descriptor, in one pass.
class GifWalker {
  public:
    GifWalker(TStream& stream, TImageParams& params, TProgressRec& progress)
        : m_stream(stream), m_params(params), m_progress(progress) {}

    // Header, logical screen and global table; fills the screen fields of the record.
    // False (Aborting set) for a file that is not GIF or ends there.
    bool ReadScreen(GifScreen& screen) {
        uint8_t header[13];
        if (!m_stream.ReadExact(header, sizeof header) || std::memcmp(header, "GIF", 3) != 0) {
            m_progress.Abort();
            return false;
        }
        std::memcpy(screen.Version, header, 6);
        screen.Width = uint16_t(header[6] | header[7] << 8);
        screen.Height = uint16_t(header[8] | header[9] << 8);
        screen.Flags = header[10];
        screen.BackgroundIndex = header[11];
        screen.AspectRatio = header[12];
        m_params.GifVersion.assign(screen.Version, 6);
        m_params.GifScreenWidth = screen.Width;
        m_params.GifScreenHeight = screen.Height;
        m_params.GifAspectRatio = screen.AspectRatio;
        m_params.SetDpiX(kDefaultDpi);
        m_params.SetDpiY(kDefaultDpi);
        m_params.SamplesPerPixel = 1;
        if (screen.Flags & 0x80) {
            screen.TableBits = (screen.Flags & 7) + 1;
            if (!ReadColorTable(m_stream, screen.TableBits, screen.Table)) {
                m_progress.Abort();
                return false;
            }
            m_params.GifBackground = screen.Table[screen.BackgroundIndex];
        }
        if (m_stream.Remaining() <= 0) {
            m_progress.Abort();
            return false;
        }
        return true;
    }

    // Reads blocks up to the next image descriptor and its local table, gathering
    // comments and the graphic control extension on the way. False at the trailer, at
    // the end of the data and when Aborting is set.
    bool NextImage(GifImage& image) {
        uint8_t control[4] = {};
        while (!m_progress.IsAborting()) {
            uint8_t byte = 0;
            // The last byte of the stream ends the file, whatever it is.
            if (!ReadByte(byte) || m_stream.Remaining() <= 0 || byte == kTrailer)
                return false;
            if (byte == kExtensionIntroducer) {
                uint8_t label = 0;
                if (!ReadByte(label))
                    return false;
                if (label == kGraphicControlLabel)
                    ReadGraphicControl(control);
                else if (label == kCommentLabel)
                    ReadComment();
                else
                    SkipSubBlocks();
            } else if (byte == kImageSeparator) {
                uint8_t d[9];
                if (!m_stream.ReadExact(d, sizeof d))
                    return false;
                image = GifImage{};
                image.Left = uint16_t(d[0] | d[1] << 8);
                image.Top = uint16_t(d[2] | d[3] << 8);
                image.Width = uint16_t(d[4] | d[5] << 8);
                image.Height = uint16_t(d[6] | d[7] << 8);
                image.Flags = d[8];
                if (image.Flags & 0x80) {
                    image.LocalBits = (image.Flags & 7) + 1;
                    if (!ReadColorTable(m_stream, image.LocalBits, image.Local))
                        return false;
                }
                image.ControlFlags = control[0];
                image.Delay = uint16_t(control[1] | control[2] << 8);
                image.TransparentIndex = control[3];
                return true;
            }
            // Any other byte between blocks is skipped.
        }
        return false;
    }

    // Steps over an image's data: the code size byte and the sub-blocks.
    void SkipImageData() {
        uint8_t codeSize;
        if (ReadByte(codeSize))
            SkipSubBlocks();
    }

    TStream& Stream() { return m_stream; }

  private:
    bool ReadByte(uint8_t& byte) { return m_stream.Read(&byte, 1) == 1; }

    void SkipSubBlocks() {
        for (;;) {
            uint8_t length = 0;
            if (!ReadByte(length) || length == 0)
                return;
            const int64_t target = m_stream.Position() + length;
            if (target > m_stream.Size()) {
                m_stream.Seek(m_stream.Size());
                return;
            }
            m_stream.Seek(target);
        }
    }

    // The block size byte tells how much of the first sub-block is the extension's; the
    // four bytes that matter are flags, delay and transparent index.
    void ReadGraphicControl(uint8_t control[4]) {
        uint8_t length = 0;
        if (!ReadByte(length) || length == 0)
            return;
        uint8_t block[255] = {};
        if (!m_stream.ReadExact(block, length))
            return;
        if (length >= 4)
            std::memcpy(control, block, 4);
        SkipSubBlocks();
    }

    // Each sub-block up to its first NUL is one comment line, kept when not empty.
    void ReadComment() {
        for (;;) {
            uint8_t length = 0;
            if (!ReadByte(length) || length == 0)
                return;
            char text[255];
            const size_t got = m_stream.Read(text, length);
            const size_t used = size_t(std::find(text, text + got, '\0') - text);
            if (used > 0)
                m_params.GifComments.emplace_back(text, used);
            if (got < length)
                return;
        }
    }

    TStream& m_stream;
    TImageParams& m_params;
    TProgressRec& m_progress;
};

// The record's fields of the selected image.
void StoreImageFields(const GifImage& image, const GifScreen& screen, TImageParams& params) {
    const TableInUse table = TableOf(image, screen);
    params.GifTranspColor = (*table.Table)[image.TransparentIndex];
    params.GifXPos = image.Left;
    params.GifYPos = image.Top;
    params.Width = params.OriginalWidth = image.Width;
    params.Height = params.OriginalHeight = image.Height;
    params.GifDelayTime = image.Delay;
    params.GifFlagTranspColor = image.HasTransparency();
    params.GifInterlaced = image.Interlaced();
    params.GifDisposalMethod = image.Disposal();
}

void StoreColorMap(const GifImage& image, const GifScreen& screen, TImageParams& params) {
    const TableInUse table = TableOf(image, screen);
    params.BitsPerSample = table.Bits;
    params.ColorMapCount = 1 << table.Bits;
    params.ColorMap.clear();
    for (int i = 0; i < params.ColorMapCount; ++i) {
        const TBGRTriple c = (*table.Table)[size_t(i)];
        params.ColorMap.push_back(TRGB{c.rgbtRed, c.rgbtGreen, c.rgbtBlue});
    }
}

bool IsBlackWhite(const GifImage& image, const GifScreen& screen) {
    const TableInUse table = TableOf(image, screen);
    return table.Bits == 1 && (*table.Table)[0] == TBGRTriple{0, 0, 0} &&
           (*table.Table)[1] == TBGRTriple{255, 255, 255};
}

// Decodes one image's data into a width x height index buffer (pixels the data does not
// reach stay 0, the background index). False, with Aborting set, when the image is empty,
// larger than its data could fill, cannot be allocated, or its data is refused.
bool DecodeIndexes(TStream& stream, const GifImage& image, TImageParams& params,
                   TProgressRec& progress, std::vector<uint8_t>& indexes) {
    const uint64_t pixels = uint64_t(image.Width) * image.Height;
    const uint64_t left = uint64_t(std::max<int64_t>(stream.Remaining(), 0));
    if (pixels == 0 || !DataCouldGive(pixels, left)) {
        progress.Abort();
        return false;
    }
    try {
        indexes.assign(size_t(pixels), 0);
    } catch (const std::bad_alloc&) {
        progress.Abort();
        return false;
    }
    GifLzwDecompressFunc decompress =
        params.GifLzwDecompress ? params.GifLzwDecompress : DefaultGifLzwDecompress;
    const int64_t start = stream.Position();
    if (decompress)
        decompress(stream, image.Height, image.Width, image.Interlaced(), indexes.data());
    if (stream.Position() == start) {
        progress.Abort();
        return false;
    }
    return true;
}

// Fills `bitmap` from an index buffer by the format rules (pf1g, pf8p, pf24RGB) and, when
// the image has a transparent index and `noAlpha` is false, `alphaMask`.
void BuildBitmap(const std::vector<uint8_t>& indexes, const GifImage& image,
                 const GifScreen& screen, TImageParams& params, TProgressRec& progress,
                 TImageBuffer& bitmap, std::unique_ptr<TPixelMask>& alphaMask, bool noAlpha) {
    const int width = image.Width, height = image.Height;
    const TableInUse table = TableOf(image, screen);
    const bool blackWhite = IsBlackWhite(image, screen);
    const TPixelFormatKind format =
        blackWhite ? pf1g : (params.IsNativePixelFormat ? pf8p : pf24RGB);
    if (!bitmap.Allocate(width, height, format)) {
        progress.Abort();
        return;
    }
    std::unique_ptr<TPixelMask> mask;
    if (!noAlpha && image.HasTransparency()) {
        mask = std::make_unique<TPixelMask>();
        if (!mask->Allocate(width, height, 8))
            mask.reset();
        else
            mask->Fill(255);
    }
    if (format == pf8p) {
        for (int i = 0; i < 256; ++i)
            bitmap.PaletteEntry(i, (*table.Table)[size_t(i)]);
        bitmap.PaletteColors = 1 << table.Bits;
    }
    const uint8_t transparent = image.TransparentIndex;
    bool anyTransparent = false;
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = indexes.data() + size_t(y) * size_t(width);
        uint8_t* out = bitmap.RowPointer(y);
        switch (format) {
            case pf1g:
                std::memset(out, 0, size_t(bitmap.RowLen()));
                for (int x = 0; x < width; ++x) {
                    if (in[x] & 1)
                        out[x >> 3] = uint8_t(out[x >> 3] | (0x80 >> (x & 7)));
                }
                break;
            case pf8p:
                std::memcpy(out, in, size_t(width));
                break;
            default:
                for (int x = 0; x < width; ++x, out += 3) {
                    const TBGRTriple c = (*table.Table)[in[x]];
                    out[0] = c.rgbtBlue;
                    out[1] = c.rgbtGreen;
                    out[2] = c.rgbtRed;
                }
                break;
        }
        if (mask) {
            uint8_t* m = mask->RowPointer(y);
            for (int x = 0; x < width; ++x) {
                if (in[x] == transparent) {
                    m[x] = 0;
                    anyTransparent = true;
                }
            }
        }
    }
    if (mask && anyTransparent) {
        mask->FullyOpaque = false;
        mask->RecomputeBox();
        alphaMask = std::move(mask);
    }
}

// The size guard of huge images: a side above 65000 with fewer than 2000 bytes after the
// image's data is a broken file.
bool PassesSizeGuard(const GifImage& image, const GifScreen& screen, TStream& stream) {
    if (IsBlackWhite(image, screen))
        return true;
    return !((image.Width > 65000 || image.Height > 65000) && stream.Remaining() < 2000);
}

// What ReadGifStream and the composition share: the file walked once, the image
// `decodeUpTo` and those before it handed to `onImage` decoded, the rest skipped.
template <class OnImage>
int32_t WalkImages(GifWalker& walker, const GifScreen& screen, int32_t selected, bool decodeEarlier,
                   bool paramsOnly, TImageParams& params, TProgressRec& progress,
                   OnImage&& onImage) {
    int32_t count = 0;
    GifImage image;
    std::vector<uint8_t> indexes;
    while (!progress.IsAborting() && walker.NextImage(image)) {
        const int32_t index = count++;
        const bool wanted = index == selected || (decodeEarlier && index < selected);
        if (!wanted) {
            walker.SkipImageData();
            continue;
        }
        if (index == selected) {
            progress.Report(30);
            if (progress.IsAborting())
                break;
            StoreImageFields(image, screen, params);
        }
        if (paramsOnly) {
            walker.SkipImageData();
            StoreColorMap(image, screen, params);
            continue;
        }
        // An empty image before the wanted one draws nothing; the wanted one shows nothing.
        if (image.Width == 0 || image.Height == 0) {
            if (index == selected) {
                progress.Abort();
                break;
            }
            walker.SkipImageData();
            continue;
        }
        if (!DecodeIndexes(walker.Stream(), image, params, progress, indexes))
            break;
        if (index == selected) {
            progress.Report(70);
            if (progress.IsAborting())
                break;
            StoreColorMap(image, screen, params);
            if (!PassesSizeGuard(image, screen, walker.Stream())) {
                progress.Abort();
                break;
            }
        }
        onImage(index, image, indexes);
        std::vector<uint8_t>().swap(indexes);
    }
    return count;
}

// The canvas of an animation: pf24RGB pixels and an alpha plane of the logical screen.
class GifCanvas {
  public:
    bool Empty() const { return m_width == 0; }

    // Makes the canvas at least width x height: a new canvas is the background colour and
    // fully transparent; area added to an existing one is background colour, opaque.
    bool Cover(int width, int height, TBGRTriple background) {
        if (width <= m_width && height <= m_height)
            return true;
        const bool fresh = Empty();
        const int w = std::max(width, m_width), h = std::max(height, m_height);
        std::vector<TBGRTriple> pixels;
        std::vector<uint8_t> alpha;
        try {
            pixels.assign(size_t(w) * size_t(h), background);
            alpha.assign(size_t(w) * size_t(h), fresh ? 0 : 255);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int y = 0; y < m_height; ++y) {
            std::copy_n(m_pixels.begin() + ptrdiff_t(size_t(y) * size_t(m_width)), m_width,
                        pixels.begin() + ptrdiff_t(size_t(y) * size_t(w)));
            std::copy_n(m_alpha.begin() + ptrdiff_t(size_t(y) * size_t(m_width)), m_width,
                        alpha.begin() + ptrdiff_t(size_t(y) * size_t(w)));
        }
        m_pixels.swap(pixels);
        m_alpha.swap(alpha);
        m_width = w;
        m_height = h;
        return true;
    }

    // Restores a rectangle to the background colour, transparent (disposal 2).
    void Clear(int left, int top, int width, int height, TBGRTriple background) {
        const int x2 = std::min(left + width, m_width), y2 = std::min(top + height, m_height);
        for (int y = top; y < y2; ++y) {
            for (int x = left; x < x2; ++x) {
                m_pixels[size_t(y) * size_t(m_width) + size_t(x)] = background;
                m_alpha[size_t(y) * size_t(m_width) + size_t(x)] = 0;
            }
        }
    }

    // Draws an image at its position, clipped to the canvas: its opaque pixels replace
    // the canvas's and make them opaque; its transparent ones leave them as they were.
    void Draw(const GifImage& image, const ColorTable& table, const std::vector<uint8_t>& indexes) {
        if (image.Left >= m_width || image.Top >= m_height)
            return;
        const int x2 = std::min(image.Left + image.Width, m_width);
        const int y2 = std::min(image.Top + image.Height, m_height);
        const bool transparent = image.HasTransparency();
        for (int y = image.Top; y < y2; ++y) {
            const uint8_t* in = indexes.data() + size_t(y - image.Top) * size_t(image.Width);
            TBGRTriple* out = m_pixels.data() + size_t(y) * size_t(m_width) + image.Left;
            uint8_t* alpha = m_alpha.data() + size_t(y) * size_t(m_width) + image.Left;
            for (int x = 0; x < x2 - image.Left; ++x) {
                if (transparent && in[x] == image.TransparentIndex)
                    continue;
                out[x] = table[in[x]];
                alpha[x] = 255;
            }
        }
    }

    // Moves the canvas into `bitmap` (pf24RGB with an alpha buffer).
    bool MoveTo(TImageBuffer& bitmap) {
        if (!bitmap.Allocate(m_width, m_height, pf24RGB))
            return false;
        TImageBuffer* alpha = bitmap.Alpha();
        if (!alpha)
            return false;
        bool opaque = true;
        for (int y = 0; y < m_height; ++y) {
            std::memcpy(bitmap.RowPointer(y), m_pixels.data() + size_t(y) * size_t(m_width),
                        size_t(m_width) * 3);
            const uint8_t* a = m_alpha.data() + size_t(y) * size_t(m_width);
            std::memcpy(alpha->RowPointer(y), a, size_t(m_width));
            opaque = opaque && std::all_of(a, a + m_width, [](uint8_t v) { return v == 255; });
        }
        alpha->FullyOpaque = opaque;
        if (opaque)
            bitmap.SetAlpha(nullptr);
        return true;
    }

  private:
    int m_width = 0, m_height = 0;
    std::vector<TBGRTriple> m_pixels;
    std::vector<uint8_t> m_alpha;
};

// The screen-sized result of image `selected` of a file of several images: each image up
// to it drawn in turn, a disposal of 2 restoring its rectangle before the next.
class GifComposer {
  public:
    GifComposer(const GifScreen& screen, TImageParams& params, uint64_t fileBytes)
        : m_screen(screen), m_params(params), m_fileBytes(fileBytes) {}

    bool Add(const GifImage& image, const std::vector<uint8_t>& indexes) {
        const int width = std::max<int>(m_screen.Width, image.Width);
        const int height = std::max<int>(m_screen.Height, image.Height);
        const TBGRTriple background = m_params.GifBackground;
        if (m_previousDisposal == 2)
            m_canvas.Clear(m_previous.Left, m_previous.Top, m_previous.Width, m_previous.Height,
                           background);
        if (!DataCouldGive(uint64_t(width) * uint64_t(height), m_fileBytes) ||
            !m_canvas.Cover(width, height, background))
            return false;
        m_canvas.Draw(image, *TableOf(image, m_screen).Table, indexes);
        m_previous = image;
        m_previousDisposal = image.Disposal();
        return true;
    }

    GifCanvas& Canvas() { return m_canvas; }

  private:
    const GifScreen& m_screen;
    TImageParams& m_params;
    uint64_t m_fileBytes;
    GifCanvas m_canvas;
    GifImage m_previous;
    int m_previousDisposal = 0;
};

void SetFrameBackground(TImageIO& io, const TImageParams& params) {
    io.SetBackground(
        BGRToColor(params.GifFlagTranspColor ? params.GifTranspColor : params.GifBackground));
}

}  // namespace

void ReadGifStream(TStream& source, TImageBuffer& bitmap, int32_t& imageCounter,
                   TImageParams& params, TProgressRec& progress, bool paramsOnly,
                   std::unique_ptr<TPixelMask>& alphaMask, bool noAlpha) {
    imageCounter = 0;
    try {
        progress.Report(0);
        if (progress.IsAborting())
            return;
        TBufferedReadStream stream(source, kReadBuffer);
        GifWalker walker(stream, params, progress);
        GifScreen screen;
        if (!walker.ReadScreen(screen))
            return;
        const int32_t selected = params.GifImageIndex;
        bool found = false;
        imageCounter = WalkImages(
            walker, screen, selected, false, paramsOnly, params, progress,
            [&](int32_t, const GifImage& image, std::vector<uint8_t>& indexes) {
                found = true;
                BuildBitmap(indexes, image, screen, params, progress, bitmap, alphaMask, noAlpha);
            });
        params.ImageCount = params.GifImageCount = imageCounter;
        // A load that reaches no image has nothing to show.
        if (!paramsOnly && !found)
            progress.Abort();
        progress.Report(100);
    } catch (const EStreamError&) {
        progress.Abort();
    }
}

void ReadGifCodec(TReadContext& context) {
    TImageParams& params = context.Params;
    TProgressRec& progress = context.Progress;
    if (context.ParamsOnly) {
        int32_t count = 0;
        ReadGifStream(context.Stream, context.Bitmap, count, params, progress, true,
                      context.AlphaMask, true);
        return;
    }
    try {
        const int32_t selected = params.GifImageIndex;
        // Progress of a later image counts images; its own steps stay quiet.
        TProgressRec quiet;
        quiet.Aborting = progress.Aborting;
        TProgressRec& imageProgress = selected == 0 ? progress : quiet;
        imageProgress.Report(0);
        if (progress.IsAborting())
            return;
        TBufferedReadStream stream(context.Stream, kReadBuffer);
        GifWalker walker(stream, params, imageProgress);
        GifScreen screen;
        if (!walker.ReadScreen(screen))
            return;
        GifComposer composer(screen, params, uint64_t(std::max<int64_t>(stream.Size(), 0)));
        // Image 0 waits until a second image shows that the file is an animation.
        GifImage first;
        std::vector<uint8_t> firstIndexes;
        bool haveFirst = false, composed = false, found = false;
        const int32_t count = WalkImages(
            walker, screen, selected, true, false, params, imageProgress,
            [&](int32_t index, const GifImage& image, std::vector<uint8_t>& indexes) {
                found = index == selected;
                if (index == 0) {
                    first = image;
                    firstIndexes.swap(indexes);
                    haveFirst = true;
                } else {
                    if (haveFirst && !std::exchange(composed, true) &&
                        !composer.Add(first, firstIndexes))
                        progress.Abort();
                    std::vector<uint8_t>().swap(firstIndexes);
                    if (!progress.IsAborting() && !composer.Add(image, indexes))
                        progress.Abort();
                }
                if (selected > 0)
                    progress.Report(int((int64_t(index) + 1) * 100 / (int64_t(selected) + 1)));
            });
        params.ImageCount = params.GifImageCount = count;
        if (progress.IsAborting())
            return;
        if (!found) {
            progress.Abort();
            return;
        }
        if (count == 1) {
            BuildBitmap(firstIndexes, first, screen, params, progress, context.Bitmap,
                        context.AlphaMask, false);
        } else {
            if (!composed && !composer.Add(first, firstIndexes)) {
                progress.Abort();
                return;
            }
            const TPixelFormatKind format = params.BitsPerSample == 1 &&
                                                    params.ColorMapCount == 2 &&
                                                    params.ColorMap[0] == TRGB{0, 0, 0} &&
                                                    params.ColorMap[1] == TRGB{255, 255, 255}
                                                ? pf1g
                                                : (params.IsNativePixelFormat ? pf8p : pf24RGB);
            if (!composer.Canvas().MoveTo(context.Bitmap)) {
                progress.Abort();
                return;
            }
            if (format != pf24RGB)
                context.Bitmap.PixelFormat(format);
            params.GifDisposalMethod = 2;
            params.GifXPos = 0;
            params.GifYPos = 0;
        }
        SetFrameBackground(context.IO, params);
        imageProgress.Report(100);
    } catch (const EStreamError&) {
        progress.Abort();
    }
}

}  // namespace morvane
