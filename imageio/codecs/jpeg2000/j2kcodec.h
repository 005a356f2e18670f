#pragma once

#include <cstdint>
#include <string>

namespace morvane {

class TStream;
class TImageBuffer;
class TImageParams;
struct TProgressRec;
struct TReadContext;
struct TWriteContext;

// Decodes the JP2 file or JPEG 2000 code stream at the stream's position (told apart by
// content) into `bitmap`: pf1g for one component of precision 1, else pf24RGB. Grey, RGB
// and YCbCr images are read (a code stream without a colour space is RGB from three
// components on, else grey); every sample keeps its 8 most significant bits. Fills the
// general fields of `params`. Never throws: anything else, a malformed stream, an image
// too large for the data it comes from, a stream error or a failed allocation set
// Aborting (rows converted so far stay).
void ReadJ2000Stream(TStream& stream, TImageBuffer& bitmap, TImageParams& params,
                     bool paramsOnly, TProgressRec& progress);

// Encodes `bitmap` (pf24RGB or pf1g) as JP2 (`format` 0) or a code stream (1) with
// params.BitsPerSample bits per sample, params.J2000ColorSpace (0 grey, else RGB with an
// opacity component when the alpha is not fully opaque), J2000Rate and J2000Progression.
// A pf1g buffer sets BitsPerSample to 1 and J2000ColorSpace to 0 in the record. A failed
// encode, a short write or a stream error set Aborting. Never throws.
void WriteJ2000Stream(TStream& stream, TImageBuffer& bitmap, TImageParams& params, int format,
                      TProgressRec& progress);

// The encoder's options: "rate=" and the rate ("." as decimal separator, shortest form),
// then " prg=lrcp" for progression 0 or " prg=rlcp" for 1.
std::string J2000OptionString(double rate, int progression);

// The registry's entries: one reader for type codes 13 and 14, a writer for each.
void ReadJ2000Codec(TReadContext& context);
void WriteJp2Codec(TWriteContext& context);
void WriteJ2kCodec(TWriteContext& context);

}  // namespace morvane
