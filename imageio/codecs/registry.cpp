#include <array>

#include "bmp/bmpcodec.h"
#include "gif/gifcodec.h"
#include "ico/icocodec.h"
#include "ioframe.h"
#include "jpeg/jpegcodec.h"
#include "jpeg2000/j2kcodec.h"
#include "png/pngcodec.h"
#include "tiff/tiffwriter.h"
#include "tiff/tiffreader.h"

namespace morvane {

namespace {

// GIF and ICO keep alpha as a transparent index or mask, JPEG 2000 as a component.
bool AlphaAlwaysKept(const TImageBuffer&, const TImageParams&) { return true; }

// A TIFF's EXIF set describes the image as saved, which a job may have resized.
void PrepareTiffSave(TImageBuffer& bitmap, TImageParams& params) {
    if (params.HasExif) {
        params.EXIF_PixelXDimension = bitmap.Width();
        params.EXIF_PixelYDimension = bitmap.Height();
    }
}

// One row per codec; a codec plugs in by adding its entry here.
constexpr std::array kCodecs{
    TCodecEntry{ftJPEG, ReadJpegCodec, WriteJpegCodec, PrepareJpegSave, nullptr},
    TCodecEntry{ftBMP, ReadBmpCodec, WriteBmpCodec, nullptr, BmpKeepsAlpha},
    TCodecEntry{ftPNG, ReadPngCodec, WritePngCodec, nullptr, PngKeepsAlpha},
    TCodecEntry{ftTIFF, ReadTiffCodec, WriteTiffCodec, PrepareTiffSave, TiffKeepsAlpha},
    TCodecEntry{ftGIF, ReadGifCodec, WriteGifCodec, nullptr, AlphaAlwaysKept},
    TCodecEntry{ftICO, ReadIcoCodec, WriteIcoCodec, nullptr, AlphaAlwaysKept},
    TCodecEntry{ftJP2, ReadJ2000Codec, WriteJp2Codec, nullptr, AlphaAlwaysKept},
    TCodecEntry{ftJ2K, ReadJ2000Codec, WriteJ2kCodec, nullptr, AlphaAlwaysKept},
};

}  // namespace

const TCodecEntry* FindCodec(int32_t fileType) {
    for (const TCodecEntry& codec : kCodecs) {
        if (codec.FileType == fileType) return &codec;
    }
    return nullptr;
}

}  // namespace morvane
