#include <array>

#include "bmp/bmpcodec.h"
#include "ico/icocodec.h"
#include "ioframe.h"
#include "jpeg/jpegcodec.h"
#include "jpeg2000/j2kcodec.h"
#include "png/pngcodec.h"
#include "tiff/tiffwriter.h"
#include "tiff/tiffreader.h"

namespace morvane {

namespace {

// One row per codec; a codec plugs in by adding its entry here.
constexpr std::array kCodecs{
    TCodecEntry{ftJPEG, ReadJpegCodec, WriteJpegCodec, PrepareJpegSave},
    TCodecEntry{ftBMP, ReadBmpCodec, WriteBmpCodec, nullptr},
    TCodecEntry{ftPNG, ReadPngCodec, WritePngCodec, nullptr},
    TCodecEntry{ftICO, ReadIcoCodec, WriteIcoCodec, nullptr},
    TCodecEntry{ftJP2, ReadJ2000Codec, WriteJp2Codec, nullptr},
    TCodecEntry{ftJ2K, ReadJ2000Codec, WriteJ2kCodec, nullptr},
    TCodecEntry{ftTIFF, ReadTiffCodec, WriteTiffCodec, nullptr},
};

}  // namespace

const TCodecEntry* FindCodec(int32_t fileType) {
    for (const TCodecEntry& codec : kCodecs) {
        if (codec.FileType == fileType) return &codec;
    }
    return nullptr;
}

}  // namespace morvane
