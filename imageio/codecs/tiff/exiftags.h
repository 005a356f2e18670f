#pragma once

// The EXIF and GPS tags the record keeps, as one table shared by the TIFF reader (which
// fills the fields) and the TIFF writer (which writes them). The maker note (37500) and
// the IFD pointers are handled by the codecs themselves.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ioframe.h"

namespace morvane::tiff {

enum class ExifIfd : uint8_t { Main, Exif, Gps };

// When the writer writes a tag.
enum class ExifWhen : uint8_t {
    Always,
    NotEmpty,     // text or list not empty
    NotNegative,  // number >= 0
    NotZero,
};

// The record field behind a tag. Text of type ASCII is written with the ASCII rule;
// text of type UNDEFINED is written as its bytes (versions) except the user comment,
// which gets its character-code prefix; UTF-16 text (the XP tags) goes out as BYTEs with
// a terminating zero character; numbers are SHORT, LONG, BYTE or UNDEFINED x 1 by the
// row's type; reals are RATIONAL or SRATIONAL.
using ExifField =
    std::variant<std::string TImageParams::*, std::u16string TImageParams::*,
                 int32_t TImageParams::*, double TImageParams::*,
                 std::vector<double> TImageParams::*, std::vector<int32_t> TImageParams::*>;

struct ExifTagInfo {
    uint16_t Tag;
    ExifIfd Ifd;
    uint16_t Type;  // FieldType of tifftags.h
    ExifWhen When;
    ExifField Field;
};

// Every row, sorted by IFD (main, Exif, GPS) and, within each, by tag.
std::span<const ExifTagInfo> ExifTagTable();

// Puts every field of the table, the maker note, HasExif and the thumbnail back to their
// defaults.
void ResetExifFields(TImageParams& params);
// Copies every field of the table and the maker note (not HasExif, not the thumbnail).
void CopyExifFields(const TImageParams& from, TImageParams& to);

// A real as a rational: denominator 1000000, divided by 10 until |value| x denominator
// is at most 2147483640; the numerator is that product rounded. Negative values (for
// SRATIONAL) keep their sign.
struct ExifRational {
    int64_t Numerator = 0;
    uint32_t Denominator = 1;
};
ExifRational ToExifRational(double value);

// The user comment's value: an 8-byte character code ("ASCII", or "UNICODE" with UTF-16
// little-endian text for anything else) and the text; and back to UTF-8 (codes "ASCII",
// "UNICODE" in either byte order, "JIS" and undefined taken as bytes; trailing zeros and
// spaces dropped).
std::vector<uint8_t> EncodeUserComment(const std::string& utf8);
std::string DecodeUserComment(std::span<const uint8_t> value, bool littleEndian);

}  // namespace morvane::tiff
