/*
 * Maps each EXIF tag the TIFF codec handles to its directory (main, Exif or GPS), its TIFF type,
 * the condition under which it is written, and the TImageParams member that holds its value, and
 * hands that table to the rest of the codec. Resetting and copying the EXIF state walk the same
 * table, so a row added there is reset and copied with no other change. Doubles become rationals
 * with the largest power-of-ten denominator that fits. UserComment text passes through an 8-byte
 * character-code prefix, with UTF-8/UTF-16 helpers for its Unicode form.
 */
#include "codecs/tiff/exiftags.h"

#include <array>
#include <cmath>
#include <cstring>

#include "codecs/tiff/tifftags.h"

namespace morvane::tiff {

namespace {

using P = TImageParams;
// Short names for the table's directory and write-condition columns.
constexpr ExifIfd kMain = ExifIfd::Main;
constexpr ExifIfd kExif = ExifIfd::Exif;
constexpr ExifIfd kGps = ExifIfd::Gps;
constexpr ExifWhen kAlways = ExifWhen::Always;
constexpr ExifWhen kNotEmpty = ExifWhen::NotEmpty;
constexpr ExifWhen kNotNegative = ExifWhen::NotNegative;
constexpr ExifWhen kNotZero = ExifWhen::NotZero;

// SensingMethod, FileSource and SceneType have no 0 among their values: a record that
// holds none writes none. ComponentsConfiguration, which the EXIF standard requires of a
// compressed image, is kept when the file had it.
// The resolution tags (282, 283, 296) and the description of the main set sit here too;
// the writer writes 282/283 truncated to integers over 1, when not 0. The chromaticity
// and YCbCr lists go out only when the record holds them: zeros there would tell a
// YCbCr decoder to divide by nothing.
const ExifTagInfo kTable[] = {
    {kTagImageDescription, kMain, kAscii, kNotEmpty, &P::EXIF_ImageDescription},
    {kTagMake, kMain, kAscii, kNotEmpty, &P::EXIF_Make},
    {kTagModel, kMain, kAscii, kNotEmpty, &P::EXIF_Model},
    {kTagOrientation, kMain, kShort, kAlways, &P::EXIF_Orientation},
    {kTagXResolution, kMain, kRational, kNotZero, &P::EXIF_XResolution},
    {kTagYResolution, kMain, kRational, kNotZero, &P::EXIF_YResolution},
    {kTagResolutionUnit, kMain, kShort, kAlways, &P::EXIF_ResolutionUnit},
    {kTagSoftware, kMain, kAscii, kNotEmpty, &P::EXIF_Software},
    {kTagDateTime, kMain, kAscii, kNotEmpty, &P::EXIF_DateTime},
    {kTagArtist, kMain, kAscii, kNotEmpty, &P::EXIF_Artist},
    {kTagWhitePoint, kMain, kRational, kNotEmpty, &P::EXIF_WhitePoint},
    {kTagPrimaryChromaticities, kMain, kRational, kNotEmpty, &P::EXIF_PrimaryChromaticities},
    {kTagYCbCrCoefficients, kMain, kRational, kNotEmpty, &P::EXIF_YCbCrCoefficients},
    {kTagYCbCrPositioning, kMain, kShort, kAlways, &P::EXIF_YCbCrPositioning},
    {kTagReferenceBlackWhite, kMain, kRational, kNotEmpty, &P::EXIF_ReferenceBlackWhite},
    {kTagRating, kMain, kShort, kNotNegative, &P::EXIF_Rating},
    {kTagCopyright, kMain, kAscii, kNotEmpty, &P::EXIF_Copyright},
    {kTagXPTitle, kMain, kByte, kNotEmpty, &P::EXIF_XPTitle},
    {kTagXPComment, kMain, kByte, kNotEmpty, &P::EXIF_XPComment},
    {kTagXPAuthor, kMain, kByte, kNotEmpty, &P::EXIF_XPAuthor},
    {kTagXPKeywords, kMain, kByte, kNotEmpty, &P::EXIF_XPKeywords},
    {kTagXPSubject, kMain, kByte, kNotEmpty, &P::EXIF_XPSubject},

    {kTagExposureTime, kExif, kRational, kAlways, &P::EXIF_ExposureTime},
    {kTagFNumber, kExif, kRational, kAlways, &P::EXIF_FNumber},
    {kTagExposureProgram, kExif, kShort, kAlways, &P::EXIF_ExposureProgram},
    {kTagISOSpeedRatings, kExif, kShort, kNotEmpty, &P::EXIF_ISOSpeedRatings},
    {kTagExifVersion, kExif, kUndefined, kNotEmpty, &P::EXIF_ExifVersion},
    {kTagDateTimeOriginal, kExif, kAscii, kNotEmpty, &P::EXIF_DateTimeOriginal},
    {kTagDateTimeDigitized, kExif, kAscii, kNotEmpty, &P::EXIF_DateTimeDigitized},
    {kTagComponentsConfiguration, kExif, kUndefined, kNotEmpty, &P::EXIF_ComponentsConfiguration},
    {kTagCompressedBitsPerPixel, kExif, kRational, kAlways, &P::EXIF_CompressedBitsPerPixel},
    {kTagShutterSpeedValue, kExif, kSRational, kAlways, &P::EXIF_ShutterSpeedValue},
    {kTagApertureValue, kExif, kRational, kAlways, &P::EXIF_ApertureValue},
    {kTagBrightnessValue, kExif, kSRational, kAlways, &P::EXIF_BrightnessValue},
    {kTagExposureBiasValue, kExif, kSRational, kAlways, &P::EXIF_ExposureBiasValue},
    {kTagMaxApertureValue, kExif, kRational, kAlways, &P::EXIF_MaxApertureValue},
    {kTagSubjectDistance, kExif, kRational, kAlways, &P::EXIF_SubjectDistance},
    {kTagMeteringMode, kExif, kShort, kAlways, &P::EXIF_MeteringMode},
    {kTagLightSource, kExif, kShort, kAlways, &P::EXIF_LightSource},
    {kTagFlash, kExif, kShort, kAlways, &P::EXIF_Flash},
    {kTagFocalLength, kExif, kRational, kAlways, &P::EXIF_FocalLength},
    {kTagUserComment, kExif, kUndefined, kNotEmpty, &P::EXIF_UserComment},
    {kTagSubSecTime, kExif, kAscii, kNotEmpty, &P::EXIF_SubSecTime},
    {kTagSubSecTimeOriginal, kExif, kAscii, kNotEmpty, &P::EXIF_SubSecTimeOriginal},
    {kTagSubSecTimeDigitized, kExif, kAscii, kNotEmpty, &P::EXIF_SubSecTimeDigitized},
    {kTagFlashpixVersion, kExif, kUndefined, kNotEmpty, &P::EXIF_FlashPixVersion},
    {kTagColorSpace, kExif, kShort, kAlways, &P::EXIF_ColorSpace},
    {kTagPixelXDimension, kExif, kLong, kAlways, &P::EXIF_PixelXDimension},
    {kTagPixelYDimension, kExif, kLong, kAlways, &P::EXIF_PixelYDimension},
    {kTagRelatedSoundFile, kExif, kAscii, kNotEmpty, &P::EXIF_RelatedSoundFile},
    {kTagFocalPlaneXResolution, kExif, kRational, kAlways, &P::EXIF_FocalPlaneXResolution},
    {kTagFocalPlaneYResolution, kExif, kRational, kAlways, &P::EXIF_FocalPlaneYResolution},
    {kTagFocalPlaneResolutionUnit, kExif, kShort, kAlways, &P::EXIF_FocalPlaneResolutionUnit},
    {kTagExposureIndex, kExif, kRational, kAlways, &P::EXIF_ExposureIndex},
    {kTagSensingMethod, kExif, kShort, kNotZero, &P::EXIF_SensingMethod},
    {kTagFileSource, kExif, kUndefined, kNotZero, &P::EXIF_FileSource},
    {kTagSceneType, kExif, kUndefined, kNotZero, &P::EXIF_SceneType},
    {kTagExposureMode, kExif, kShort, kNotNegative, &P::EXIF_ExposureMode},
    {kTagWhiteBalance, kExif, kShort, kNotNegative, &P::EXIF_WhiteBalance},
    {kTagDigitalZoomRatio, kExif, kRational, kNotNegative, &P::EXIF_DigitalZoomRatio},
    {kTagFocalLengthIn35mmFilm, kExif, kShort, kNotNegative, &P::EXIF_FocalLengthIn35mmFilm},
    {kTagSceneCaptureType, kExif, kShort, kNotNegative, &P::EXIF_SceneCaptureType},
    {kTagGainControl, kExif, kShort, kNotNegative, &P::EXIF_GainControl},
    {kTagContrast, kExif, kShort, kNotNegative, &P::EXIF_Contrast},
    {kTagSaturation, kExif, kShort, kNotNegative, &P::EXIF_Saturation},
    {kTagSharpness, kExif, kShort, kNotNegative, &P::EXIF_Sharpness},
    {kTagSubjectDistanceRange, kExif, kShort, kNotNegative, &P::EXIF_SubjectDistanceRange},
    {kTagImageUniqueID, kExif, kAscii, kNotEmpty, &P::EXIF_ImageUniqueID},

    {kTagGPSVersionID, kGps, kByte, kNotEmpty, &P::GPS_VersionID},
    {kTagGPSLatitudeRef, kGps, kAscii, kNotEmpty, &P::GPS_LatitudeRef},
    {kTagGPSLatitude, kGps, kRational, kNotEmpty, &P::GPS_Latitude},
    {kTagGPSLongitudeRef, kGps, kAscii, kNotEmpty, &P::GPS_LongitudeRef},
    {kTagGPSLongitude, kGps, kRational, kNotEmpty, &P::GPS_Longitude},
    {kTagGPSAltitudeRef, kGps, kByte, kNotNegative, &P::GPS_AltitudeRef},
    {kTagGPSAltitude, kGps, kRational, kNotNegative, &P::GPS_Altitude},
    {kTagGPSTimeStamp, kGps, kRational, kNotEmpty, &P::GPS_TimeStamp},
    {kTagGPSSatellites, kGps, kAscii, kNotEmpty, &P::GPS_Satellites},
    {kTagGPSStatus, kGps, kAscii, kNotEmpty, &P::GPS_Status},
    {kTagGPSMeasureMode, kGps, kAscii, kNotEmpty, &P::GPS_MeasureMode},
    {kTagGPSDOP, kGps, kRational, kNotNegative, &P::GPS_DOP},
    {kTagGPSSpeedRef, kGps, kAscii, kNotEmpty, &P::GPS_SpeedRef},
    {kTagGPSSpeed, kGps, kRational, kNotNegative, &P::GPS_Speed},
    {kTagGPSTrackRef, kGps, kAscii, kNotEmpty, &P::GPS_TrackRef},
    {kTagGPSTrack, kGps, kRational, kNotNegative, &P::GPS_Track},
    {kTagGPSImgDirectionRef, kGps, kAscii, kNotEmpty, &P::GPS_ImgDirectionRef},
    {kTagGPSImgDirection, kGps, kRational, kNotNegative, &P::GPS_ImgDirection},
    {kTagGPSMapDatum, kGps, kAscii, kNotEmpty, &P::GPS_MapDatum},
    {kTagGPSDestLatitudeRef, kGps, kAscii, kNotEmpty, &P::GPS_DestLatitudeRef},
    {kTagGPSDestLatitude, kGps, kRational, kNotEmpty, &P::GPS_DestLatitude},
    {kTagGPSDestLongitudeRef, kGps, kAscii, kNotEmpty, &P::GPS_DestLongitudeRef},
    {kTagGPSDestLongitude, kGps, kRational, kNotEmpty, &P::GPS_DestLongitude},
    {kTagGPSDestBearingRef, kGps, kAscii, kNotEmpty, &P::GPS_DestBearingRef},
    {kTagGPSDestBearing, kGps, kRational, kNotNegative, &P::GPS_DestBearing},
    {kTagGPSDestDistanceRef, kGps, kAscii, kNotEmpty, &P::GPS_DestDistanceRef},
    {kTagGPSDestDistance, kGps, kRational, kNotNegative, &P::GPS_DestDistance},
    {kTagGPSDateStamp, kGps, kAscii, kNotEmpty, &P::GPS_DateStamp},
};

// True for an empty string too; a single byte at 0x80 or above sends the text out as UNICODE in
// EncodeUserComment.
bool IsAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD, one per byte.
std::u16string Utf8ToUtf16(const std::string& text) {
    // Reads one UTF-8 sequence per turn of the loop and emits one or two UTF-16 units for it.
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t c = uint8_t(text[i]);
        // The count of continuation bytes after the lead: 0xE2 gives 2. The value 9 marks a byte
        // that cannot start a sequence, either a stray continuation byte (0x80 to 0xBF) or 0xF8
        // and above.
        size_t extra = c < 0x80    ? 0
                       : c >= 0xF8 ? 9
                       : c >= 0xF0 ? 3
                       : c >= 0xE0 ? 2
                       : c >= 0xC0 ? 1
                                   : 9;
        // The whole sequence must lie inside the string, so a sequence cut short by the end of the
        // text fails here.
        bool ok = extra != 9 && i + extra < text.size();
        if (ok) {
            // The mask narrows with the length: 0x1F for two-byte, 0x0F for three-byte and 0x07
            // for four-byte sequences.
            if (extra > 0)
                c &= 0x3Fu >> extra;  // the lead byte's payload bits
            // Stops at the first byte that is not of the form 10xxxxxx; the bits already shifted
            // into c are then dropped along with it.
            for (size_t k = 1; ok && k <= extra; ++k) {
                uint8_t b = uint8_t(text[i + k]);
                ok = (b & 0xC0) == 0x80;
                c = c << 6 | (b & 0x3F);
            }
        }
        // A four-byte sequence can decode above 0x10FFFF (any lead from 0xF5 upward does), and it
        // is replaced like a malformed one.
        if (!ok || c > 0x10FFFF) {
            out.push_back(u'\uFFFD');
            // Only the one byte is consumed, so the next byte is tried as a lead of its own; hence
            // one U+FFFD for each bad byte.
            ++i;
            continue;
        }
        i += extra + 1;
        // A surrogate pair: U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D and
        // then 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

// Writes one code point as 1 to 4 UTF-8 bytes: U+00E9 becomes 0xC3 0xA9. Values from 0xD800 to
// 0xDFFF take the three-byte form like any other value.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | c >> 18));
        out.push_back(char(0x80 | (c >> 12 & 0x3F)));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string Utf16ToUtf8(std::span<const uint8_t> bytes, bool littleEndian) {
    std::string out;
    // n counts whole 16-bit units, so an odd trailing byte is dropped.
    size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        auto unit = [&](size_t k) {
            return littleEndian ? uint32_t(bytes[2 * k] | bytes[2 * k + 1] << 8)
                                : uint32_t(bytes[2 * k] << 8 | bytes[2 * k + 1]);
        };
        uint32_t c = unit(i);
        // A high surrogate joins a following low one: 0xD83D then 0xDE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. An unpaired surrogate is written as its own value.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace

// Returns the rows in table order: main-set tags, then Exif, then GPS.
std::span<const ExifTagInfo> ExifTagTable() {
    return kTable;
}

void ResetExifFields(TImageParams& params) {
    // A default-constructed record, built on the first call, supplies the starting value of every
    // field.
    static const TImageParams fresh;
    for (const ExifTagInfo& row : kTable) {
        // Field holds one member pointer per row. visit instantiates the lambda for the type of
        // that pointer, so each assignment keeps the member's own type.
        std::visit([&](auto field) { params.*field = fresh.*field; }, row.Field);
    }
    // These fields lie outside the table and are reset by hand.
    params.EXIF_MakerNote.clear();
    params.HasExif = false;
    params.ExifThumbnail.Reset();
}

void CopyExifFields(const TImageParams& from, TImageParams& to) {
    for (const ExifTagInfo& row : kTable) {
        std::visit([&](auto field) { to.*field = from.*field; }, row.Field);
    }
    // Copies only the table fields and the maker note; the target's HasExif and thumbnail stay as
    // they were.
    to.EXIF_MakerNote = from.EXIF_MakerNote;
}

ExifRational ToExifRational(double value) {
    // Non-finite input gives 0/1.
    if (!std::isfinite(value))
        return {0, 1};
    uint32_t denominator = 1000000;
    // Picks the largest power of ten, up to one million, that keeps the scaled value under the
    // signed 32-bit limit. For example, 1234.5 stays at /1000000 (1234500000), while 5000 drops to
    // /100000 (500000000).
    while (denominator > 1 && std::fabs(value) * denominator > 2147483640.0)
        denominator /= 10;
    double numerator = std::nearbyint(value * denominator);
    // The value can still exceed the range only at denominator 1. The upper clamp fits an unsigned
    // RATIONAL and the lower one a signed SRATIONAL.
    if (numerator > 4294967295.0)
        numerator = 4294967295.0;  // past LONG even at /1
    if (numerator < -2147483648.0)
        numerator = -2147483648.0;
    return {int64_t(numerator), denominator};
}

std::vector<uint8_t> EncodeUserComment(const std::string& utf8) {
    // The output is an 8-byte character code followed by the text, with no terminator; an empty
    // string yields the ASCII code alone.
    std::vector<uint8_t> out;
    if (IsAscii(utf8)) {
        static constexpr char kCode[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
        out.assign(kCode, kCode + 8);
        out.insert(out.end(), utf8.begin(), utf8.end());
        return out;
    }
    static constexpr char kCode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0};
    out.assign(kCode, kCode + 8);
    // Code units go low byte first, with no byte-order mark.
    for (char16_t c : Utf8ToUtf16(utf8)) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

std::string DecodeUserComment(std::span<const uint8_t> value, bool littleEndian) {
    // A value shorter than the 8-byte code decodes to no text.
    if (value.size() < 8)
        return {};
    std::span<const uint8_t> text = value.subspan(8);
    std::string out;
    // Only the first seven bytes are compared. Any other code, ASCII or not, has its bytes copied
    // unchanged.
    if (std::memcmp(value.data(), "UNICODE", 7) == 0) {
        // Files disagree on the byte order of this text; a BOM settles it.
        bool le = littleEndian;
        // A byte-order mark overrides the file's byte order and is not copied into the result.
        if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
            le = true;
            text = text.subspan(2);
        } else if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
            le = false;
            text = text.subspan(2);
        }
        out = Utf16ToUtf8(text, le);
    } else {
        out.assign(text.begin(), text.end());
    }
    // Trailing NULs and spaces are stripped in both branches: "ASCII\0\0\0Hi \0" decodes to "Hi".
    while (!out.empty() && (out.back() == '\0' || out.back() == ' '))
        out.pop_back();
    return out;
}

}  // namespace morvane::tiff
