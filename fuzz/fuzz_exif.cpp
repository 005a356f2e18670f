// The EXIF block of JPEG files: the input is the TIFF structure an APP1 "Exif" marker
// carries (or a JPEG file, whose first such block is taken), put into a small valid JPEG.
// Whatever the block holds, the JPEG loads with its own pixels, and its save writes a
// block that loads again.
#include <cstring>
#include <string>
#include <vector>

#include "exifcase.h"
#include "fuzzsupport.h"
#include "imagebuffer.h"
#include "streams.h"

namespace {

using namespace morvane;

// A 16 x 16 JPEG with no marker of its own, made once, and its decoded pixels.
struct Plain {
    std::vector<uint8_t> File;
    TImageBuffer Pixels;
};

const Plain& PlainJpeg() {
    static const Plain* plain = [] {
        auto* p = new Plain;
        TImageBuffer image(16, 16, pf24RGB);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x)
                image.SetPixel24(x, y, {uint8_t(x * 16), uint8_t(y * 16), uint8_t(128 + x - y)});
        }
        TImageIO io;
        io.SetIOBitmap(&image);
        TMemoryStream file;
        io.SaveJpegStream(file);
        p->File = file.Bytes();
        TImageIO reader;
        reader.SetIOBitmap(&p->Pixels);
        file.Seek(0);
        reader.LoadJpegStream(file);
        if (io.Aborting || reader.Aborting)
            fuzz::Finding("the plain JPEG does not round-trip");
        return p;
    }();
    return *plain;
}

bool SamePixels(const TImageBuffer& a, const TImageBuffer& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = 0; y < a.Height(); ++y) {
        if (std::memcmp(a.RowPointer(y), b.RowPointer(y), size_t(a.Width()) * 3) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file = test::ExifCaseJpeg(data, size, PlainJpeg().File);
    // The last byte chooses the reading options.
    const uint8_t options = size > 0 ? data[size - 1] : 0;
    const bool autoOrient = options & 1, thumbnail = options & 2;

    TImageIO io;
    io.Params().JpegAutoOrient = autoOrient;
    io.Params().JpegGetExifThumbnail = thumbnail;
    TMemoryStream input(file.data(), file.size());
    io.LoadJpegStream(input);
    if (io.Aborting)
        fuzz::Finding("an EXIF block makes a valid JPEG fail to load");
    if (!io.Params().HasExif)
        fuzz::Finding("an EXIF marker is not read as one");
    const TImageBuffer& image = *io.IOBitmap();
    if (image.IsEmpty())
        fuzz::Finding("the load gives no image");
    // Turned upright, the square picture keeps its size; its pixels move.
    if (!thumbnail && (image.Width() != 16 || image.Height() != 16))
        fuzz::Finding("an EXIF block changes the size of its JPEG");
    if (!thumbnail && !autoOrient && !SamePixels(image, PlainJpeg().Pixels))
        fuzz::Finding("an EXIF block changes the pixels of its JPEG");

    TMemoryStream saved;
    try {
        io.SaveJpegStream(saved);
    } catch (const std::exception& error) {
        fuzz::Finding(("the JPEG fails to save: " + std::string(error.what())).c_str());
    }
    if (io.Aborting)
        fuzz::Finding("the JPEG fails to save");
    TImageIO again;
    saved.Seek(0);
    again.LoadJpegStream(saved);
    if (again.Aborting || !again.Params().HasExif)
        fuzz::Finding("the saved JPEG or its rebuilt block does not load");
    return 0;
}
