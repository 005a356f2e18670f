#pragma once

// The numbers of the TIFF format shared by the TIFF reader and writer: field types, tag
// numbers, and the values of the tags that select how pixels are stored. Numbers are
// those of TIFF 6.0 (and its technical notes), EXIF 2.2 and the private tags named.

#include <cstdint>

namespace morvane::tiff {

// --- file header ---

inline constexpr uint16_t kLittleEndianMark = 0x4949;  // "II"
inline constexpr uint16_t kBigEndianMark = 0x4D4D;     // "MM"
inline constexpr uint16_t kMagic = 42;
inline constexpr int kHeaderSize = 8;     // byte order, 42, offset of the first IFD
inline constexpr int kIfdEntrySize = 12;  // tag u16, type u16, count u32, value/offset u32
// The least room a directory with an entry takes (count, one entry, next offset): no file
// holds more directories side by side than its size allows.
inline constexpr int kMinIfdBytes = 2 + kIfdEntrySize + 4;

// --- field types (TIFF 6.0 section 2, with the 6.0 additions) ---

enum FieldType : uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,  // two LONGs: numerator, denominator
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,  // two SLONGs
    kFloat = 11,
    kDouble = 12,
    kIfdType = 13,  // a LONG offset of a sub-IFD (TIFF technical note 1)
};

// Bytes of one value of `type`; 0 for a type this format does not define (such an
// entry is skipped by readers).
constexpr int FieldTypeSize(uint32_t type) {
    switch (type) {
        case kByte:
        case kAscii:
        case kSByte:
        case kUndefined:
            return 1;
        case kShort:
        case kSShort:
            return 2;
        case kLong:
        case kSLong:
        case kFloat:
        case kIfdType:
            return 4;
        case kRational:
        case kSRational:
        case kDouble:
            return 8;
        default:
            return 0;
    }
}

// Values of at most this many bytes sit in the entry itself, left-justified.
inline constexpr int kInlineValueBytes = 4;

// --- tags of an image directory ---

inline constexpr uint16_t kTagNewSubfileType = 254;
inline constexpr uint16_t kTagSubfileType = 255;
inline constexpr uint16_t kTagImageWidth = 256;
inline constexpr uint16_t kTagImageLength = 257;
inline constexpr uint16_t kTagBitsPerSample = 258;
inline constexpr uint16_t kTagCompression = 259;
inline constexpr uint16_t kTagPhotometric = 262;  // PhotometricInterpretation
inline constexpr uint16_t kTagFillOrder = 266;
inline constexpr uint16_t kTagDocumentName = 269;
inline constexpr uint16_t kTagImageDescription = 270;
inline constexpr uint16_t kTagMake = 271;
inline constexpr uint16_t kTagModel = 272;
inline constexpr uint16_t kTagStripOffsets = 273;
inline constexpr uint16_t kTagOrientation = 274;
inline constexpr uint16_t kTagSamplesPerPixel = 277;
inline constexpr uint16_t kTagRowsPerStrip = 278;
inline constexpr uint16_t kTagStripByteCounts = 279;
inline constexpr uint16_t kTagXResolution = 282;
inline constexpr uint16_t kTagYResolution = 283;
inline constexpr uint16_t kTagPlanarConfig = 284;
inline constexpr uint16_t kTagPageName = 285;
inline constexpr uint16_t kTagXPosition = 286;
inline constexpr uint16_t kTagYPosition = 287;
inline constexpr uint16_t kTagT4Options = 292;
inline constexpr uint16_t kTagT6Options = 293;
inline constexpr uint16_t kTagResolutionUnit = 296;
inline constexpr uint16_t kTagPageNumber = 297;
inline constexpr uint16_t kTagTransferFunction = 301;
inline constexpr uint16_t kTagSoftware = 305;
inline constexpr uint16_t kTagDateTime = 306;
inline constexpr uint16_t kTagArtist = 315;
inline constexpr uint16_t kTagPredictor = 317;
inline constexpr uint16_t kTagWhitePoint = 318;
inline constexpr uint16_t kTagPrimaryChromaticities = 319;
inline constexpr uint16_t kTagColorMap = 320;
inline constexpr uint16_t kTagTileWidth = 322;
inline constexpr uint16_t kTagTileLength = 323;
inline constexpr uint16_t kTagTileOffsets = 324;
inline constexpr uint16_t kTagTileByteCounts = 325;
inline constexpr uint16_t kTagCleanFaxData = 327;
inline constexpr uint16_t kTagSubIFDs = 330;
inline constexpr uint16_t kTagInkSet = 332;
inline constexpr uint16_t kTagNumberOfInks = 334;
inline constexpr uint16_t kTagDotRange = 336;
inline constexpr uint16_t kTagExtraSamples = 338;
inline constexpr uint16_t kTagSampleFormat = 339;
inline constexpr uint16_t kTagJpegTables = 347;
// Old-style JPEG (TIFF 6.0 section 22, withdrawn by technical note 2 but still read).
inline constexpr uint16_t kTagJpegProc = 512;
inline constexpr uint16_t kTagJpegInterchangeFormat = 513;
inline constexpr uint16_t kTagJpegInterchangeFormatLength = 514;
inline constexpr uint16_t kTagJpegRestartInterval = 515;
inline constexpr uint16_t kTagJpegLosslessPredictors = 517;
inline constexpr uint16_t kTagJpegPointTransforms = 518;
inline constexpr uint16_t kTagJpegQTables = 519;
inline constexpr uint16_t kTagJpegDCTables = 520;
inline constexpr uint16_t kTagJpegACTables = 521;
inline constexpr uint16_t kTagYCbCrCoefficients = 529;
inline constexpr uint16_t kTagYCbCrSubSampling = 530;
inline constexpr uint16_t kTagYCbCrPositioning = 531;
inline constexpr uint16_t kTagReferenceBlackWhite = 532;
inline constexpr uint16_t kTagXmp = 700;
inline constexpr uint16_t kTagRating = 18246;       // Windows rating, 0 to 5
inline constexpr uint16_t kTagAnnotations = 32932;  // Wang imaging annotations
inline constexpr uint16_t kTagCopyright = 33432;
inline constexpr uint16_t kTagIptc = 33723;  // IPTC-NAA records
inline constexpr uint16_t kTagExifIfd = 34665;
inline constexpr uint16_t kTagIccProfile = 34675;
inline constexpr uint16_t kTagGpsIfd = 34853;
// Windows XP texts: UTF-16 little-endian with a terminating zero character, type BYTE.
inline constexpr uint16_t kTagXPTitle = 40091;
inline constexpr uint16_t kTagXPComment = 40092;
inline constexpr uint16_t kTagXPAuthor = 40093;
inline constexpr uint16_t kTagXPKeywords = 40094;
inline constexpr uint16_t kTagXPSubject = 40095;

// --- tags of the Exif IFD (EXIF 2.2 section 4.6.5) ---

inline constexpr uint16_t kTagExposureTime = 33434;
inline constexpr uint16_t kTagFNumber = 33437;
inline constexpr uint16_t kTagExposureProgram = 34850;
inline constexpr uint16_t kTagISOSpeedRatings = 34855;
inline constexpr uint16_t kTagExifVersion = 36864;
inline constexpr uint16_t kTagDateTimeOriginal = 36867;
inline constexpr uint16_t kTagDateTimeDigitized = 36868;
inline constexpr uint16_t kTagComponentsConfiguration = 37121;
inline constexpr uint16_t kTagCompressedBitsPerPixel = 37122;
inline constexpr uint16_t kTagShutterSpeedValue = 37377;  // signed (SRATIONAL in EXIF)
inline constexpr uint16_t kTagApertureValue = 37378;
inline constexpr uint16_t kTagBrightnessValue = 37379;    // signed
inline constexpr uint16_t kTagExposureBiasValue = 37380;  // signed
inline constexpr uint16_t kTagMaxApertureValue = 37381;
inline constexpr uint16_t kTagSubjectDistance = 37382;
inline constexpr uint16_t kTagMeteringMode = 37383;
inline constexpr uint16_t kTagLightSource = 37384;
inline constexpr uint16_t kTagFlash = 37385;
inline constexpr uint16_t kTagFocalLength = 37386;
inline constexpr uint16_t kTagMakerNote = 37500;
inline constexpr uint16_t kTagUserComment = 37510;  // 8-byte character code, then text
inline constexpr uint16_t kTagSubSecTime = 37520;
inline constexpr uint16_t kTagSubSecTimeOriginal = 37521;
inline constexpr uint16_t kTagSubSecTimeDigitized = 37522;
inline constexpr uint16_t kTagFlashpixVersion = 40960;
inline constexpr uint16_t kTagColorSpace = 40961;
inline constexpr uint16_t kTagPixelXDimension = 40962;
inline constexpr uint16_t kTagPixelYDimension = 40963;
inline constexpr uint16_t kTagRelatedSoundFile = 40964;
inline constexpr uint16_t kTagInteroperabilityIfd = 40965;
inline constexpr uint16_t kTagFocalPlaneXResolution = 41486;
inline constexpr uint16_t kTagFocalPlaneYResolution = 41487;
inline constexpr uint16_t kTagFocalPlaneResolutionUnit = 41488;
inline constexpr uint16_t kTagExposureIndex = 41493;
inline constexpr uint16_t kTagSensingMethod = 41495;
inline constexpr uint16_t kTagFileSource = 41728;  // UNDEFINED x 1 in EXIF
inline constexpr uint16_t kTagSceneType = 41729;   // UNDEFINED x 1 in EXIF
inline constexpr uint16_t kTagCustomRendered = 41985;
inline constexpr uint16_t kTagExposureMode = 41986;
inline constexpr uint16_t kTagWhiteBalance = 41987;
inline constexpr uint16_t kTagDigitalZoomRatio = 41988;
inline constexpr uint16_t kTagFocalLengthIn35mmFilm = 41989;
inline constexpr uint16_t kTagSceneCaptureType = 41990;
inline constexpr uint16_t kTagGainControl = 41991;
inline constexpr uint16_t kTagContrast = 41992;
inline constexpr uint16_t kTagSaturation = 41993;
inline constexpr uint16_t kTagSharpness = 41994;
inline constexpr uint16_t kTagSubjectDistanceRange = 41996;
inline constexpr uint16_t kTagImageUniqueID = 42016;

// --- tags of the GPS IFD (EXIF 2.2 section 4.6.6); the record keeps 0 to 26 and 29 ---

inline constexpr uint16_t kTagGPSVersionID = 0;    // BYTE x 4
inline constexpr uint16_t kTagGPSLatitudeRef = 1;  // ASCII 2
inline constexpr uint16_t kTagGPSLatitude = 2;     // RATIONAL x 3
inline constexpr uint16_t kTagGPSLongitudeRef = 3;
inline constexpr uint16_t kTagGPSLongitude = 4;
inline constexpr uint16_t kTagGPSAltitudeRef = 5;  // BYTE
inline constexpr uint16_t kTagGPSAltitude = 6;     // RATIONAL
inline constexpr uint16_t kTagGPSTimeStamp = 7;    // RATIONAL x 3
inline constexpr uint16_t kTagGPSSatellites = 8;   // ASCII
inline constexpr uint16_t kTagGPSStatus = 9;
inline constexpr uint16_t kTagGPSMeasureMode = 10;
inline constexpr uint16_t kTagGPSDOP = 11;  // RATIONAL
inline constexpr uint16_t kTagGPSSpeedRef = 12;
inline constexpr uint16_t kTagGPSSpeed = 13;
inline constexpr uint16_t kTagGPSTrackRef = 14;
inline constexpr uint16_t kTagGPSTrack = 15;
inline constexpr uint16_t kTagGPSImgDirectionRef = 16;
inline constexpr uint16_t kTagGPSImgDirection = 17;
inline constexpr uint16_t kTagGPSMapDatum = 18;  // ASCII
inline constexpr uint16_t kTagGPSDestLatitudeRef = 19;
inline constexpr uint16_t kTagGPSDestLatitude = 20;  // RATIONAL x 3
inline constexpr uint16_t kTagGPSDestLongitudeRef = 21;
inline constexpr uint16_t kTagGPSDestLongitude = 22;
inline constexpr uint16_t kTagGPSDestBearingRef = 23;
inline constexpr uint16_t kTagGPSDestBearing = 24;
inline constexpr uint16_t kTagGPSDestDistanceRef = 25;
inline constexpr uint16_t kTagGPSDestDistance = 26;
inline constexpr uint16_t kTagGPSDateStamp = 29;  // ASCII "YYYY:MM:DD"

// --- values of the Compression tag (259) ---

inline constexpr uint16_t kCompressionNone = 1;
inline constexpr uint16_t kCompressionCcittRle = 2;   // modified Huffman, byte-aligned rows
inline constexpr uint16_t kCompressionCcittFax3 = 3;  // T.4, options in T4Options
inline constexpr uint16_t kCompressionCcittFax4 = 4;  // T.6
inline constexpr uint16_t kCompressionLzw = 5;
inline constexpr uint16_t kCompressionOldJpeg = 6;
inline constexpr uint16_t kCompressionJpeg = 7;
inline constexpr uint16_t kCompressionAdobeDeflate = 8;
inline constexpr uint16_t kCompressionPackBits = 32773;
inline constexpr uint16_t kCompressionDeflate = 32946;  // the older Deflate code

// T4Options bits (tag 292).
inline constexpr uint32_t kT4Option2D = 1;            // two-dimensional coding
inline constexpr uint32_t kT4OptionUncompressed = 2;  // uncompressed mode allowed
inline constexpr uint32_t kT4OptionFillBits = 4;      // EOLs byte-aligned

// --- values of the PhotometricInterpretation tag (262) ---

inline constexpr uint16_t kPhotometricWhiteIsZero = 0;
inline constexpr uint16_t kPhotometricBlackIsZero = 1;
inline constexpr uint16_t kPhotometricRgb = 2;
inline constexpr uint16_t kPhotometricPalette = 3;
inline constexpr uint16_t kPhotometricMask = 4;
inline constexpr uint16_t kPhotometricSeparated = 5;  // CMYK
inline constexpr uint16_t kPhotometricYCbCr = 6;
inline constexpr uint16_t kPhotometricCieLab = 8;

// --- other tag values ---

inline constexpr uint16_t kFillOrderMsbFirst = 1;
inline constexpr uint16_t kFillOrderLsbFirst = 2;
inline constexpr uint16_t kPlanarChunky = 1;
inline constexpr uint16_t kPlanarSeparate = 2;
inline constexpr uint16_t kPredictorNone = 1;
inline constexpr uint16_t kPredictorHorizontal = 2;
inline constexpr uint16_t kResolutionUnitNone = 1;
inline constexpr uint16_t kResolutionUnitInch = 2;
inline constexpr uint16_t kResolutionUnitCentimetre = 3;
inline constexpr uint16_t kExtraSampleUnspecified = 0;
inline constexpr uint16_t kExtraSampleAssociatedAlpha = 1;  // colours premultiplied
inline constexpr uint16_t kExtraSampleUnassociatedAlpha = 2;
inline constexpr uint16_t kJpegProcBaseline = 1;

// --- the record's TiffCompression values (the job's list, then the two Deflate codes) ---

enum TiffCompressionKind : uint8_t {
    tcUncompressed = 0,
    tcCcitt1D = 1,  // "CCITT1D": Compression 2
    tcG3Fax1D = 2,  // "G3FAX1D": Compression 3, T4Options 0
    tcG3Fax2D = 3,  // "G3FAX2D": Compression 3, T4Options 1
    tcG4Fax = 4,    // "G4FAX": Compression 4
    tcLzw = 5,
    tcOldJpeg = 6,
    tcJpeg = 7,
    tcPackBits = 8,
    tcDeflate = 9,        // Compression 32946
    tcAdobeDeflate = 10,  // Compression 8 (read; the writer stores it as 32946)
    tcUnknown = 11,       // any other Compression value met by the reader
};

// The record's TiffPhotometric values (the tag's own numbers, with 7 for CIELab).
enum TiffPhotometricKind : uint8_t {
    tpWhiteIsZero = 0,
    tpBlackIsZero = 1,
    tpRgb = 2,
    tpPalette = 3,
    tpTransparencyMask = 4,
    tpSeparated = 5,
    tpYCbCr = 6,
    tpCieLab = 7,
};

}  // namespace morvane::tiff
