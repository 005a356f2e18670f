#include "jpegexif.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "byteorder.h"
#include "codecs/tiff/exiftags.h"
#include "codecs/tiff/tiffifdwriter.h"
#include "codecs/tiff/tiffreader.h"
#include "codecs/tiff/tifftags.h"
#include "codecs/tiff/tiffwriter.h"
#include "imagebuffer.h"
#include "ioframe.h"
#include "jpegcodec.h"
#include "jpegmarkers.h"
#include "streams.h"

namespace morvane {

namespace {

constexpr uint8_t kApp1 = 0xE1;
constexpr char kExifHead[6] = {'E', 'x', 'i', 'f', 0, 0};
// A thumbnail larger than this is no thumbnail: a block of 64 KB whose second directory
// claims a huge image must not cost the load a huge buffer.
constexpr int64_t kMaxThumbnailPixels = int64_t(1) << 22;

// A progress record of the block's own: what the TIFF reader and writer meet in the block
// never reaches the load or save that carries it.
struct OwnProgress {
    std::atomic<bool> Aborting{false};
    TProgressRec Rec;
    OwnProgress() { Rec.Aborting = &Aborting; }
};

// One directory of the block through the TIFF reader (image index 0: the tags, 1: the
// thumbnail), the header taken at the stream's start.
void ReadBlockImage(std::span<const uint8_t> tiff, int index, bool paramsOnly,
                    TImageBuffer& bitmap, TImageParams& scratch, OwnProgress& progress) {
    TMemoryStream stream(tiff.data(), tiff.size());
    scratch.SetImageIndex(index);
    int32_t pages = 0;
    std::unique_ptr<TPixelMask> mask;
    ReadTiffStream(bitmap, stream, pages, true, true, mask, paramsOnly, progress.Rec, scratch);
}

std::unique_ptr<TImageBuffer> ReadThumbnail(std::span<const uint8_t> tiff) {
    TImageParams scratch;
    auto thumb = std::make_unique<TImageBuffer>();
    {
        OwnProgress progress;
        ReadBlockImage(tiff, 1, true, *thumb, scratch, progress);
        const int64_t pixels = int64_t(scratch.Width) * scratch.Height;
        if (progress.Rec.IsAborting() || pixels <= 0 || pixels > kMaxThumbnailPixels)
            return nullptr;
    }
    OwnProgress progress;
    ReadBlockImage(tiff, 1, false, *thumb, scratch, progress);
    if (progress.Rec.IsAborting() || thumb->IsEmpty())
        return nullptr;
    thumb->ApplyOrientation(scratch.TiffOrientation);
    return thumb;
}

int32_t DpiOf(double resolution, double factor) {
    return int32_t(std::clamp(std::nearbyint(resolution * factor), 1.0, 65535.0));
}

// The thumbnail's directory as EXIF readers expect it: its JPEG bytes (513, 514) and
// their resolution, nothing of a TIFF strip (exiftool calls strip tags in a JPEG's IFD1
// errors), linked after the first directory of the structure in `memory`.
bool AppendThumbnail(TMemoryStream& memory, TImageBuffer& thumbnail, TProgressRec& progress) {
    TMemoryStream jpeg;
    TImageParams record;  // a fresh record: nothing of the file's markers or options
    try {
        WriteJpegStream(jpeg, thumbnail, record, progress);
    } catch (const std::exception&) {
        return false;
    }
    if (progress.IsAborting())
        return false;
    memory.Seek(memory.Size());
    tiff::TiffOutput out(memory, progress, sizeof kExifHead);
    if (!out.PadToEven())
        return false;
    const auto start = out.Offset32();
    if (!start || !out.Put(jpeg.Data(), size_t(jpeg.Size())))
        return false;
    tiff::IfdBuilder ifd(out);
    const bool added = ifd.AddShort(tiff::kTagCompression, 6) &&
                       ifd.AddRational(tiff::kTagXResolution, 72, 1) &&
                       ifd.AddRational(tiff::kTagYResolution, 72, 1) &&
                       ifd.AddShort(tiff::kTagResolutionUnit, tiff::kResolutionUnitInch) &&
                       ifd.AddLong(tiff::kTagJpegInterchangeFormat, *start) &&
                       ifd.AddLong(tiff::kTagJpegInterchangeFormatLength, uint32_t(jpeg.Size()));
    const auto at = added ? ifd.Write(0) : std::nullopt;
    if (!at || !out.Flush())
        return false;
    // The first directory's link field: after its count and entries.
    std::vector<uint8_t>& bytes = memory.Bytes();
    if (bytes.size() < sizeof kExifHead + 8)
        return false;
    const size_t first = sizeof kExifHead + Le32(&bytes[sizeof kExifHead + 4]);
    if (first + 2 > bytes.size())
        return false;
    const size_t link = first + 2 + size_t(Le16(&bytes[first])) * tiff::kIfdEntrySize;
    if (link + 4 > bytes.size())
        return false;
    PutLe32(&bytes[link], *at);
    return true;
}

// The block: the head and the TIFF structure of the fields, with the thumbnail, when
// given, as its second directory.
std::optional<std::vector<uint8_t>> WriteBlock(TImageParams& fields, TImageBuffer* thumbnail) {
    TMemoryStream memory;
    memory.Write(kExifHead, sizeof kExifHead);
    OwnProgress progress;
    WriteTiffStream(memory, false, nullptr, progress.Rec, fields);
    if (progress.Rec.IsAborting())
        return std::nullopt;
    if (thumbnail && !AppendThumbnail(memory, *thumbnail, progress.Rec))
        return std::nullopt;
    return std::move(memory.Bytes());
}

// Bytes a field's value takes in the block beyond its entry.
size_t ValueBytes(const TImageParams& params, const tiff::ExifField& field) {
    return std::visit(
        [&](auto member) -> size_t {
            const auto& value = params.*member;
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::string>)
                return value.size();
            else if constexpr (std::is_same_v<V, std::u16string>)
                return value.size() * 2;
            else if constexpr (std::is_same_v<V, std::vector<double>>)
                return value.size() * 8;
            else if constexpr (std::is_same_v<V, std::vector<int32_t>>)
                return value.size() * 2;
            else
                return 0;  // a single number sits in its entry or takes 8 bytes
        },
        field);
}

// Puts the field with the largest value back to its default; false when none is left
// that takes more than its entry.
bool DropLargestValue(TImageParams& fields) {
    static const TImageParams fresh;
    const tiff::ExifTagInfo* largest = nullptr;
    size_t largestBytes = 4;
    for (const tiff::ExifTagInfo& row : tiff::ExifTagTable()) {
        const size_t bytes = ValueBytes(fields, row.Field);
        if (bytes > largestBytes) {
            largest = &row;
            largestBytes = bytes;
        }
    }
    if (!largest)
        return false;
    std::visit([&](auto member) { fields.*member = fresh.*member; }, largest->Field);
    return true;
}

}  // namespace

int FindExifMarker(const TMarkerList& markers) {
    for (int i = 0; i < markers.Count(); ++i) {
        const std::span<const uint8_t> payload = markers.PayloadAt(i);
        if (markers.CodeAt(i) == kApp1 && payload.size() >= 5 &&
            std::memcmp(payload.data(), kExifHead, 5) == 0)
            return i;
    }
    return -1;
}

void ReadExifBlock(TImageParams& params, TImageBuffer* image) {
    const int index = FindExifMarker(params.JpegMarkers);
    if (index < 0)
        return;
    // "Exif", two zero bytes, then the TIFF structure, whose offsets count from its start.
    const std::span<const uint8_t> payload = params.JpegMarkers.PayloadAt(index);
    const std::span<const uint8_t> tiff = payload.subspan(std::min(payload.size(), sizeof kExifHead));

    {
        // Fields the reader could not reach keep the scratch record's defaults.
        TImageParams scratch;
        TImageBuffer none;
        OwnProgress progress;
        ReadBlockImage(tiff, 0, true, none, scratch, progress);
        tiff::CopyExifFields(scratch, params);
    }
    params.HasExif = true;
    if (params.EXIF_Orientation >= 1 && params.EXIF_Orientation <= 8)
        params.TiffOrientation = params.EXIF_Orientation;
    params.ExifThumbnail.Reset(ReadThumbnail(tiff));

    // A JFIF density of 1 x 1 (or no JFIF header, which libjpeg reports as 1 x 1) says
    // only the aspect ratio: the camera's resolution is the real one.
    if (params.DpiX == 1 && params.DpiY == 1) {
        const double factor = params.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
        if (params.EXIF_XResolution > 0 && params.EXIF_YResolution > 0) {
            const int32_t x = DpiOf(params.EXIF_XResolution, factor);
            const int32_t y = DpiOf(params.EXIF_YResolution, factor);
            params.SetDpiX(x);
            params.SetDpiY(y);
        }
    } else {
        params.SetDpiX(params.DpiX);
        params.SetDpiY(params.DpiY);
    }

    if (params.JpegAutoOrient && image)
        TurnUpright(*image, params);
}

std::optional<std::vector<uint8_t>> BuildExifBlock(const TImageParams& params) {
    TImageParams fields;
    tiff::CopyExifFields(params, fields);
    fields.HasExif = true;
    TImageBuffer* thumbnail = params.ExifThumbnail ? params.ExifThumbnail.Get() : nullptr;
    std::optional<std::vector<uint8_t>> block = WriteBlock(fields, thumbnail);
    if (thumbnail && (!block || block->size() > kMaxMarkerPayload))
        block = WriteBlock(fields, nullptr);
    if (block && block->size() > kMaxMarkerPayload && !fields.EXIF_MakerNote.empty()) {
        fields.EXIF_MakerNote.clear();
        block = WriteBlock(fields, nullptr);
    }
    while (block && block->size() > kMaxMarkerPayload) {
        if (!DropLargestValue(fields))
            return std::nullopt;
        block = WriteBlock(fields, nullptr);
    }
    return block;
}

void PrepareExifMarker(TImageParams& params, const TImageBuffer& bitmap) {
    if (!params.HasExif)
        return;
    // What the block says of the image describes the file being written.
    params.EXIF_PixelXDimension = bitmap.Width();
    params.EXIF_PixelYDimension = bitmap.Height();
    if (params.JpegColorSpace == 2)
        params.EXIF_ComponentsConfiguration = {1, 2, 3, 0};  // Y, Cb, Cr
    else if (params.JpegColorSpace == 0)
        params.EXIF_ComponentsConfiguration = {4, 5, 6, 0};  // R, G, B
    const std::optional<std::vector<uint8_t>> block = BuildExifBlock(params);
    if (!block)
        return;
    TMarkerList& markers = params.JpegMarkers;
    if (const int old = FindExifMarker(markers); old >= 0)
        markers.Delete(old);
    markers.Add(kApp1, block->data(), block->size());
}

}  // namespace morvane
