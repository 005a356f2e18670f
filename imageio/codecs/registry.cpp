#include <array>

#include "bmp/bmpcodec.h"
#include "gif/gifcodec.h"
#include "ioframe.h"
#include "jpeg/jpegcodec.h"
#include "png/pngcodec.h"
#include "tiff/tiffwriter.h"
#include "tiff/tiffreader.h"

namespace morvane {

namespace {

// The GIF writer turns any alpha into its transparent index.
bool GifKeepsAlpha(const TImageBuffer&, const TImageParams&) { return true; }

// One row per codec; a codec plugs in by adding its entry here.
constexpr std::array kCodecs{
    TCodecEntry{ftJPEG, ReadJpegCodec, WriteJpegCodec, PrepareJpegSave, nullptr},
    TCodecEntry{ftBMP, ReadBmpCodec, WriteBmpCodec, nullptr, BmpKeepsAlpha},
    TCodecEntry{ftPNG, ReadPngCodec, WritePngCodec, nullptr, PngKeepsAlpha},
    TCodecEntry{ftTIFF, ReadTiffCodec, WriteTiffCodec, nullptr, TiffKeepsAlpha},
    TCodecEntry{ftGIF, ReadGifCodec, WriteGifCodec, nullptr, GifKeepsAlpha},
};

}  // namespace

const TCodecEntry* FindCodec(int32_t fileType) {
    for (const TCodecEntry& codec : kCodecs) {
        if (codec.FileType == fileType) return &codec;
    }
    return nullptr;
}

}  // namespace morvane
