#pragma once

// The EXIF block of JPEG files: an APP1 marker holding "Exif", two zero bytes and a small
// TIFF structure (the EXIF tag set with its Exif and GPS directories, and the thumbnail as
// a second image). Read by the TIFF reader, written by the TIFF writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvane {

class TImageBuffer;
class TImageParams;
class TMarkerList;

// Payload bytes a JPEG marker can hold: its length word counts itself.
inline constexpr size_t kMaxMarkerPayload = 65533;

// Index of the first APP1 marker whose payload starts with "Exif" and a zero byte, or -1.
int FindExifMarker(const TMarkerList& markers);

// The reading step, run by the JPEG reader after the markers are recorded: fills the
// record's EXIF fields, HasExif and ExifThumbnail from the first EXIF marker and settles
// the resolution (a JFIF density of 1 x 1 gives way to the EXIF resolution). With
// JpegAutoOrient and `image` given, turns the image upright and records orientation 1.
// Nothing happens without an EXIF marker. Never fails the load: an unreadable block
// leaves the fields the TIFF reader could not fill at their defaults.
void ReadExifBlock(TImageParams& params, TImageBuffer* image);

// The block for the record's EXIF fields and thumbnail: "Exif", 0, 0 and the TIFF
// structure. A block that would not fit in one marker loses the thumbnail, then the maker
// note, then its largest values until it fits. Nothing when the TIFF writer failed.
std::optional<std::vector<uint8_t>> BuildExifBlock(const TImageParams& params);

// The writing step, run by the JPEG save before the writer: when HasExif, the record's
// PixelXDimension and PixelYDimension become the size of `bitmap` and its
// ComponentsConfiguration the components of the colour space written, the first EXIF marker
// is removed and the rebuilt block added as APP1 (the writer's marker sort puts it first
// among the APP1 markers).
void PrepareExifMarker(TImageParams& params, const TImageBuffer& bitmap);

}  // namespace morvane
