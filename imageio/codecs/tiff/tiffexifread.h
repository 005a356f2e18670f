#pragma once

namespace morvane {

class TImageParams;
class TiffSource;
struct TiffDirectory;

// Fills the record's EXIF and GPS fields from the EXIF tag set of `main`, its Exif IFD
// (34665, with the maker note's directory) and its GPS IFD (34853); sets HasExif when
// the Exif IFD pointer is there. Values outside the stream are skipped; reads no more
// than the stream holds.
void ReadTiffExifFields(TiffSource& source, const TiffDirectory& main, TImageParams& params);

}  // namespace morvane
