#pragma once

#include <cstdint>

namespace morvane {

class TStream;
class TImageBuffer;
class TImageParams;
struct TProgressRec;
struct TWriteContext;

// Writes one image as a little-endian TIFF file, or inserts it as a page of one.
//
// New-file mode (`append` false): the file starts at the stream's position; returns 1.
// Insert mode (`append` true): the stream stands at the start of an existing
// little-endian TIFF; the page goes to the end of the file and its directory is linked
// in at position params.TiffImageIndex (appended when that is past the last page).
// Returns the file's page count after the insert.
//
// `bitmap` nullptr writes no image: only the header, the description and resolution
// tags (or the EXIF tag set when params.HasExif) and the directory, which is how the
// EXIF block of a JPEG file is built.
//
// The sample layout follows params.BitsPerSample, SamplesPerPixel, TiffPhotometric and
// TiffCompression; the writer stores in the record the layout it settled for palette and
// grey output (TiffCompression 0 there, TiffPhotometric, BitsPerSample, SamplesPerPixel).
//
// Never throws (a stream error or a failed allocation aborts): a short write, Aborting, a
// file past 4 GiB or an insert into a file that is not little-endian TIFF sets Aborting
// and returns 0, leaving the file incomplete (no directory, no header).
int WriteTiffStream(TStream& stream, bool append, TImageBuffer* bitmap, TProgressRec& progress,
                    TImageParams& params);

// The registry's save entry (type code of TIFF): a new file holding the frame's buffer.
void WriteTiffCodec(TWriteContext& context);

}  // namespace morvane
