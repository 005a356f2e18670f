#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/jpeg/jpegmarkers.h"
#include "compress/lzw.h"
#include "fileformats.h"
#include "imagebuffer.h"
#include "imagingdefs.h"
#include "streams.h"

namespace morvane {

class TImageIO;
class TImageDocument;

// One image size of an icon, in pixels.
struct TIcoSize {
    int32_t Width = 0;
    int32_t Height = 0;
    friend bool operator==(const TIcoSize&, const TIcoSize&) = default;
};

using TProgressEvent = std::function<void(void* sender, int percent)>;
using TNotifyEvent = std::function<void(void* sender)>;

// Short reasons for TProgressRec::Abort, one per kind of failure, so that the same
// failure reads the same in every format. A codec that has a more exact text (a
// library's message, the text of an exception it caught) passes that instead.
inline constexpr std::string_view kAbortNotThisFormat = "not a file of this format";
inline constexpr std::string_view kAbortBadHeader = "damaged header";
inline constexpr std::string_view kAbortUnsupported = "unsupported kind of image";
inline constexpr std::string_view kAbortBadSize = "image size out of range";
inline constexpr std::string_view kAbortTruncated = "file ends before its image data";
inline constexpr std::string_view kAbortBadData = "damaged image data";
inline constexpr std::string_view kAbortNoMemory = "not enough memory";
inline constexpr std::string_view kAbortWriteFailed = "cannot write the file";
inline constexpr std::string_view kAbortNoImage = "no image to save";
// The frame's own, for a load or save that never reaches a codec.
inline constexpr std::string_view kAbortUnknownFormat = "not a format Morvane reads";
inline constexpr std::string_view kAbortNoReader = "no reader for this format in this build";
inline constexpr std::string_view kAbortNoWriter = "no writer for this format in this build";

// Handed to every codec: where to report progress and the flag that cancels it.
//
// A codec that fails sets Aborting through Abort and returns. Abort(reason) also says
// why, in a few words (one of the kAbort texts above, or a library's message); the
// first reason of a load or save is kept and TImageIO::AbortReason() hands it to the
// caller, who shows it beside the file's name (morvane-batch prints it; the window's
// log does not). Only the thread running the codec writes it; a cancel from another
// thread sets Aborting alone.
struct TProgressRec {
    TProgressEvent fOnProgress;  // empty when nobody listens
    void* Sender = nullptr;
    std::atomic<bool>* Aborting = nullptr;
    std::string* Reason = nullptr;  // the frame's record of the first reason, or none
    double per1 = 0;  // 100 / number of units
    int64_t val = 0;  // units done
    int prog = -1;    // last percent reported

    // Sets the unit count (rows, usually) and resets the counters.
    void Start(int64_t units);
    // Counts one unit and reports round(val * per1) when that integer changed.
    void Step();
    // Reports `percent` unconditionally (some codecs report after every unit).
    void Report(int percent);
    bool IsAborting() const { return Aborting && Aborting->load(std::memory_order_relaxed); }
    void Abort() {
        if (Aborting) Aborting->store(true, std::memory_order_relaxed);
    }
    void Abort(std::string_view reason) {
        if (Reason && Reason->empty()) *Reason = reason;
        Abort();
    }
};

// An image the record owns and copies with itself (the EXIF thumbnail): a job copies its
// record around the watermark's load, and the copy keeps the image. Empty when none.
class TRecordImage {
  public:
    TRecordImage() = default;
    TRecordImage(const TRecordImage& other) { *this = other; }
    TRecordImage& operator=(const TRecordImage& other);
    TRecordImage(TRecordImage&&) noexcept = default;
    TRecordImage& operator=(TRecordImage&&) noexcept = default;

    // The image, or nullptr when there is none.
    TImageBuffer* Get() const { return m_image.get(); }
    explicit operator bool() const { return m_image && !m_image->IsEmpty(); }
    void Reset(std::unique_ptr<TImageBuffer> image = nullptr) { m_image = std::move(image); }

  private:
    std::unique_ptr<TImageBuffer> m_image;
};

// The per-image parameter record: readers fill it with what a file holds, writers take
// their options from it. It persists across loads of the same TImageIO.
// A field's default is its initializer below; SetDefaultParams restores them all, so a
// new field needs nothing more than its initializer. What a file brings with it (lists,
// text, metadata) is also cleared in ResetInfo, in the section of its format.
class TImageParams {
public:
    explicit TImageParams(TImageIO* owner = nullptr) : Owner(owner) {}

    void SetDefaultParams();
    // Clears only what a file brings with it (markers, text, EXIF, profiles, ...); the
    // size, the resolution, the sample fields and every write option stay.
    void ResetInfo();
    // Store the resolution (dots per inch) here and in the EXIF field of the same axis (the
    // EXIF unit becomes inch), and pass it on to the attached document.
    void SetDpiX(int32_t value);
    void SetDpiY(int32_t value);
    // The page or frame to read, stored in ImageIndex and in each format's index field.
    void SetImageIndex(int32_t value);

    TImageIO* Owner = nullptr;

    // --- general ---
    std::filesystem::path FileName;
    int32_t FileType = 0;
    int32_t Width = 0, Height = 0;
    int32_t OriginalWidth = 0, OriginalHeight = 0;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    int32_t DpiX = 300, DpiY = 300;
    int32_t ImageIndex = 0;
    int32_t ImageCount = 0;  // images (pages, frames) in the last file read
    std::vector<TRGB> ColorMap;
    int32_t ColorMapCount = 0;
    bool IsNativePixelFormat = false;
    std::vector<uint8_t> InputICCProfile;  // embedded colour profile of the last file

    // --- JPEG ---
    uint8_t JpegScale = 1;
    int32_t JpegQuality = 80;
    uint8_t JpegDctMethod = 0;
    bool JpegOptimalHuffman = false;
    int32_t JpegSmoothing = 0;
    bool JpegProgressive = false;
    uint8_t JpegColorSpace = 2;
    uint8_t JpegChromaSubsampling = 1;  // luminance sampling: 0 = 2x1, 1 = 2x2, 2 = 1x1
    int32_t JpegScaleUsed = 1;          // denominator of the last load: 1, 2, 4, 8
    TMarkerList JpegMarkers;            // APPn and COM markers, written back
    int32_t JpegWarningCount = 0;       // library warnings of the last load
    int32_t JpegWarningCode = 0;        // code of the last warning (0 without warnings)
    std::string XmpText;                // the XMP packet (also TIFF tag 700)
    TIptcInfoList IptcList;             // IPTC records (also TIFF tag 33723)
    std::vector<uint8_t> IccProfile;    // embedded ICC profile; empty when none
    bool JpegGetExifThumbnail = false;  // load the EXIF thumbnail instead of the image
    bool JpegAutoOrient = false;        // turn the loaded image upright by the EXIF orientation

    // --- PNG ---
    bool PngInterlaced = false;
    uint8_t PngFilter = 0;
    int32_t PngCompression = 5;
    TBGRTriple PngBackground;               // the file's background chunk; written back
    std::vector<std::string> PngTextKeys;   // keyword of each text chunk, in file order
    std::vector<std::string> PngTextValues; // its text

    // --- BMP ---
    uint8_t BmpCompression = 0;     // 0 uncompressed, 1 RLE (4- and 8-bit output)
    uint8_t BmpVersion = 1;         // info header: 2 = 12 bytes, 3 = 64 bytes, else 40
    bool BmpAlphaChannel = false;   // 32-bit: the fourth byte is alpha (read and written)

    // --- GIF ---
    std::string GifVersion = "GIF89a";  // the 6 header characters
    bool GifInterlaced = false;
    int32_t GifImageIndex = 0;
    int32_t GifImageCount = 0;
    int32_t GifXPos = 0, GifYPos = 0;   // the image's place on the logical screen
    int32_t GifDelayTime = 0;           // hundredths of a second
    bool GifFlagTranspColor = false;
    TBGRTriple GifTranspColor;
    int32_t GifScreenWidth = 0, GifScreenHeight = 0;
    TBGRTriple GifBackground;
    int32_t GifAspectRatio = 0;         // the stored byte
    std::vector<std::string> GifComments;
    int32_t GifDisposalMethod = 2;      // 0..7
    GifLzwDecompressFunc GifLzwDecompress = DefaultGifLzwDecompress;
    GifLzwCompressFunc GifLzwCompress = DefaultGifLzwCompress;

    // --- TIFF --- (values of the enumerations in codecs/tiff/tifftags.h)
    uint8_t TiffCompression = 0;      // TiffCompressionKind; the writer may set 0
    uint8_t TiffPhotometric = 2;      // TiffPhotometricKind; adjusted by the writer
    int32_t TiffJpegQuality = 80;     // the two JPEG compressions
    uint8_t TiffJpegColorSpace = 2;   // as JpegColorSpace: 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCbCrK
    uint8_t TiffZipCompression = 1;   // Deflate effort: 0 fastest, 1 default, 2 best
    int32_t TiffFillOrder = 1;        // CCITT bit order: 1 MSB first, 2 LSB first
    int32_t TiffXPos = 0, TiffYPos = 0;  // XPosition / YPosition (written when not 0)
    std::string TiffDocumentName, TiffImageDescription, TiffPageName;
    int32_t TiffPageNumber = -1, TiffPageCount = -1;  // PageNumber tag when either >= 0
    int32_t TiffImageIndex = 0;       // page to read; the writer's insert position
    int32_t TiffImageCount = 0;       // pages in the main IFD chain of the last read
    int32_t TiffSubIndex = -1;        // sub-image through SubIFDs; -1 none
    int32_t TiffTileIndex = -1;       // single tile to read; -1 the whole image
    int32_t TiffPlanarConfig = 1;
    int32_t TiffOrientation = 1;      // tag 274, 1..8; also the EXIF orientation of a JPEG
    bool TiffLittleEndian = true;     // byte order of the last file read
    bool TiffApplyOrientation = false;
    std::vector<uint8_t> ImageAnnotations;  // tag 32932 (image annotations), opaque bytes
    TiffLzwCompressFunc TiffLzwCompress = DefaultTiffLzwCompress;
    TiffLzwDecompressFunc TiffLzwDecompress = DefaultTiffLzwDecompress;

    // --- ICO ---
    int32_t IcoImageIndex = 0;
    // Images an icon save writes (pixels); a load puts one pair per directory entry here,
    // (0, 0) for an entry whose size bytes are 0.
    std::array<TIcoSize, 16> IcoSizes{{{64, 64}}};
    // Bits per pixel of each image to write: 1, 4, 8, 24, 32, or 0 for the buffer's.
    std::array<int32_t, 16> IcoBitCounts{{8}};
    TBGRTriple IcoBackground{255, 255, 255};  // given to transparent pixels on loading

    // --- JPEG 2000 ---
    uint8_t J2000ColorSpace = 1;   // 0 grey, 1 RGB, 2 YCbCr (written as RGB)
    double J2000Rate = 1.0;        // fraction of the uncompressed size; 1 is lossless
    uint8_t J2000Progression = 0;  // 0 layer-resolution-component-position, 1 resolution-layer-...

    // --- EXIF --- (the tags of the main IFD's EXIF set, the Exif IFD and the GPS IFD;
    // codecs/tiff/exiftags.h maps each field to its tag. Reals are the rationals' values;
    // an empty list or a -1 means the tag is absent.)
    bool HasExif = false;
    // The block's second image (its thumbnail), turned upright; written back as one.
    TRecordImage ExifThumbnail;
    std::string EXIF_ImageDescription;
    double EXIF_XResolution = 0, EXIF_YResolution = 0;
    int32_t EXIF_ResolutionUnit = 2;  // 2 inch, 3 centimetre
    int32_t EXIF_Orientation = 1;
    std::string EXIF_Software;
    int32_t EXIF_Rating = -1;
    std::u16string EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
    std::string EXIF_Artist, EXIF_Make, EXIF_Model, EXIF_DateTime;
    std::vector<double> EXIF_WhitePoint;              // 2 values
    int32_t EXIF_YCbCrPositioning = 1;
    std::vector<double> EXIF_PrimaryChromaticities;   // 6 values
    std::vector<double> EXIF_YCbCrCoefficients;       // 3 values
    std::vector<double> EXIF_ReferenceBlackWhite;     // 6 values
    std::string EXIF_Copyright;
    // Exif IFD
    double EXIF_ExposureTime = 0, EXIF_FNumber = 0;
    int32_t EXIF_ExposureProgram = 0;
    std::vector<int32_t> EXIF_ISOSpeedRatings;
    std::string EXIF_ExifVersion = "0220";            // 4 characters
    std::string EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
    std::vector<int32_t> EXIF_ComponentsConfiguration;  // 4 bytes, e.g. 1, 2, 3, 0 (Y, Cb, Cr)
    double EXIF_CompressedBitsPerPixel = 0;
    double EXIF_ShutterSpeedValue = 0, EXIF_ApertureValue = 0, EXIF_BrightnessValue = 0;
    double EXIF_ExposureBiasValue = 0, EXIF_MaxApertureValue = 0, EXIF_SubjectDistance = 0;
    int32_t EXIF_MeteringMode = 0, EXIF_LightSource = 0, EXIF_Flash = 0;
    double EXIF_FocalLength = 0;
    std::string EXIF_UserComment;  // UTF-8 text without the character-code prefix
    std::string EXIF_SubSecTime, EXIF_SubSecTimeOriginal, EXIF_SubSecTimeDigitized;
    std::string EXIF_FlashPixVersion = "0100";       // 4 characters
    int32_t EXIF_ColorSpace = 1;
    int32_t EXIF_PixelXDimension = 0, EXIF_PixelYDimension = 0;
    std::string EXIF_RelatedSoundFile;
    double EXIF_FocalPlaneXResolution = 0, EXIF_FocalPlaneYResolution = 0;
    int32_t EXIF_FocalPlaneResolutionUnit = 2;
    double EXIF_ExposureIndex = 0;
    int32_t EXIF_SensingMethod = 0, EXIF_FileSource = 0, EXIF_SceneType = 0;
    int32_t EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1;
    double EXIF_DigitalZoomRatio = -1;
    int32_t EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1;
    int32_t EXIF_Contrast = -1, EXIF_Saturation = -1, EXIF_Sharpness = -1;
    int32_t EXIF_SubjectDistanceRange = -1;
    std::string EXIF_ImageUniqueID;
    // The maker note's directory, one entry per tag with its value bytes (little-endian);
    // written entry by entry with the data re-based.
    struct TMakerNoteEntry {
        uint16_t Tag = 0;
        uint16_t Type = 0;
        uint32_t Count = 0;
        std::vector<uint8_t> Data;
    };
    std::vector<TMakerNoteEntry> EXIF_MakerNote;
    // GPS IFD (written when GPS_VersionID holds 4 values)
    std::vector<int32_t> GPS_VersionID;               // 4 bytes, e.g. 2, 2, 0, 0
    std::string GPS_LatitudeRef;
    std::vector<double> GPS_Latitude;                 // degrees, minutes, seconds
    std::string GPS_LongitudeRef;
    std::vector<double> GPS_Longitude;
    int32_t GPS_AltitudeRef = -1;
    double GPS_Altitude = -1;
    std::vector<double> GPS_TimeStamp;                // hours, minutes, seconds
    std::string GPS_Satellites, GPS_Status, GPS_MeasureMode;
    double GPS_DOP = -1;
    std::string GPS_SpeedRef;
    double GPS_Speed = -1;
    std::string GPS_TrackRef;
    double GPS_Track = -1;
    std::string GPS_ImgDirectionRef;
    double GPS_ImgDirection = -1;
    std::string GPS_MapDatum;
    std::string GPS_DestLatitudeRef;
    std::vector<double> GPS_DestLatitude;
    std::string GPS_DestLongitudeRef;
    std::vector<double> GPS_DestLongitude;
    std::string GPS_DestBearingRef;
    double GPS_DestBearing = -1;
    std::string GPS_DestDistanceRef;
    double GPS_DestDistance = -1;
    std::string GPS_DateStamp;
};

// Turns `image` upright by the record's orientation (TiffOrientation: the TIFF or EXIF
// tag), the EXIF thumbnail with it, and records orientation 1 in both orientation fields,
// so that the pixels and the tag written beside them agree. A quarter turn swaps Width
// and Height, and OriginalWidth and OriginalHeight. An empty image only has its record
// changed (a parameter query).
void TurnUpright(TImageBuffer& image, TImageParams& params);

// What a reader gets from the frame. `AlphaMask` is an out value: a reader that builds
// a mask (BMP, ICO, GIF) leaves a mask of the image's size here (8 bits, or 1 bit for
// 0 and 255) and the frame
// copies it into the buffer's alpha, with its FullyOpaque flag. The stream is positioned
// at the start of the image data.
struct TReadContext {
    TStream& Stream;
    TImageBuffer& Bitmap;
    TImageParams& Params;
    TProgressRec& Progress;
    TImageIO& IO;
    bool ParamsOnly = false;
    std::unique_ptr<TPixelMask> AlphaMask;
};

// What a writer gets from the frame.
struct TWriteContext {
    TStream& Stream;
    TImageBuffer& Bitmap;
    TImageParams& Params;
    TProgressRec& Progress;
    TImageIO& IO;
};

// A codec plugs in here: one reader and/or writer per type code. Codecs report bad
// input by setting Aborting (Progress.Abort()) and returning; only the JPEG and PNG
// writers and the file layer raise. `PrepareSave`, when present, runs before the file
// is created, after the frame's own preparation (JPEG, ICO and JPEG 2000 saves get a
// pf24RGB or pf1g buffer): whatever else the format refreshes (JPEG markers, say).
// `KeepsAlpha` says whether the file written for this buffer and record holds its alpha
// (in any form, a transparent palette entry included); nullptr means never. Before a
// writer that drops it, the frame lays a buffer with transparency over the background
// colour, so that the colours stored under transparent pixels never show.
struct TCodecEntry {
    int32_t FileType = 0;
    void (*Read)(TReadContext&) = nullptr;
    void (*Write)(TWriteContext&) = nullptr;
    void (*PrepareSave)(TImageBuffer&, TImageParams&) = nullptr;
    bool (*KeepsAlpha)(const TImageBuffer&, const TImageParams&) = nullptr;
};


// The registered codecs (imageio/codecs/registry.cpp); nullptr when a code has none.
const TCodecEntry* FindCodec(int32_t fileType);

// The loader and saver.
class TImageIO {
public:
    TImageIO();
    ~TImageIO();
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // The buffer loads fill and saves read: the attached document's current buffer,
    // else the one handed in, else one the object owns.
    TImageBuffer* IOBitmap();
    void SetIOBitmap(TImageBuffer* bitmap);  // not owned; nullptr goes back to the own one
    bool OwnsBitmap() const;

    TImageDocument* AttachedDocument() const { return m_document; }
    void AttachedDocument(TImageDocument* document);

    TImageParams& Params() { return m_params; }

    // Test hook: where the object looks up its codecs. Tests point it at a function that
    // answers with fake codecs; everything else leaves it at the registry.
    const TCodecEntry* (*CodecLookup)(int32_t fileType) = &FindCodec;

    // --- loading ---
    // None of the operations returns a result: one has succeeded when it raised nothing
    // and Aborting is false afterwards. Opening a file raises EFOpenError; a malformed
    // file, or a format without a reader in this build, sets Aborting instead.
    void LoadFile(const std::filesystem::path& fileName);
    void LoadFileFormat(const std::filesystem::path& fileName, int32_t fileType);
    void LoadFileByExtension(const std::filesystem::path& fileName);
    void ReadFileParams(const std::filesystem::path& fileName);

    void LoadTiffFile(const std::filesystem::path& fileName);
    void LoadGifFile(const std::filesystem::path& fileName);
    void LoadJpegFile(const std::filesystem::path& fileName);
    void LoadBmpFile(const std::filesystem::path& fileName);
    void LoadIcoFile(const std::filesystem::path& fileName);
    void LoadPngFile(const std::filesystem::path& fileName);
    void LoadJp2File(const std::filesystem::path& fileName);
    void LoadJ2kFile(const std::filesystem::path& fileName);

    void LoadTiffStream(TStream& stream);
    void LoadGifStream(TStream& stream);
    void LoadJpegStream(TStream& stream);
    void LoadBmpStream(TStream& stream);
    void LoadIcoStream(TStream& stream);
    void LoadPngStream(TStream& stream);
    void LoadJp2Stream(TStream& stream);
    void LoadJ2kStream(TStream& stream);

    // --- saving: a temporary file in the target's folder replaces the target only
    // when the writer succeeded (no exception, Aborting clear); otherwise the target is
    // left as it was. Creating the file raises EFCreateError naming the target ---
    void SaveJpegFile(const std::filesystem::path& fileName);
    void SavePngFile(const std::filesystem::path& fileName);
    void SaveBmpFile(const std::filesystem::path& fileName);
    void SaveGifFile(const std::filesystem::path& fileName);
    void SaveTiffFile(const std::filesystem::path& fileName);
    void SaveIcoFile(const std::filesystem::path& fileName);
    void SaveJ2kFile(const std::filesystem::path& fileName);
    void SaveJp2File(const std::filesystem::path& fileName);

    void SaveJpegStream(TStream& stream);
    void SavePngStream(TStream& stream);
    void SaveBmpStream(TStream& stream);
    void SaveGifStream(TStream& stream);
    void SaveTiffStream(TStream& stream);
    void SaveIcoStream(TStream& stream);
    void SaveJ2kStream(TStream& stream);
    void SaveJp2Stream(TStream& stream);

    // Waits until every operation queued by AsyncMode has run; with `aborting`, keeps
    // Aborting set meanwhile so that they stop at their next test.
    void WaitThreads(bool aborting);
    // Reports 100 % through OnProgress, then calls OnFinishWork.
    void DoFinishWork();

    // Why the last load or save failed, when its codec or the frame said so (see
    // TProgressRec::Abort); empty after a success and after a failure without a reason.
    // A raised error carries its own message instead.
    const std::string& AbortReason() const { return m_abortReason; }

    // --- published fields ---
    std::atomic<bool> Aborting{false};
    TProgressEvent OnProgress;
    TNotifyEvent OnFinishWork;
    TColor Background = MakeColor(240, 240, 240);  // the document's when attached
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool StreamHeaders = false;
    bool AsyncMode = false;

    // Keep the file's own pixel format; the same value as Params().IsNativePixelFormat.
    bool NativePixelFormat() const { return m_params.IsNativePixelFormat; }
    void NativePixelFormat(bool value) { m_params.IsNativePixelFormat = value; }

    // The background colour in effect (the attached document's when attached), and its
    // setter (which sets the document's when attached).
    TColor EffectiveBackground() const;
    void SetBackground(TColor color);

private:
    class AsyncQueue;

    void LoadCodec(int32_t fileType, const std::filesystem::path& fileName);
    void LoadCodec(int32_t fileType, TStream& stream);
    void Load(int32_t fileType, const std::filesystem::path* fileName, TStream* stream);
    void SaveCodec(int32_t fileType, const std::filesystem::path& fileName);
    void SaveCodec(int32_t fileType, TStream& stream);
    void Save(int32_t fileType, const std::filesystem::path* fileName, TStream* stream);
    bool HasReader(int32_t fileType) const;
    // Runs `work` on this object's worker when AsyncMode applies; false when the caller
    // is to run it now.
    bool QueueAsync(std::function<void()> work);
    TProgressRec MakeProgress();
    void AfterRead(TReadContext& context, bool fixDpi);
    void ApplyAutoAdjustDPI(TImageBuffer& bitmap);

    // Marks the operation failed, with its reason, and reports the end of the work.
    void Fail(std::string_view reason);

    TImageParams m_params;
    std::string m_abortReason;
    TImageDocument* m_document = nullptr;
    TImageBuffer* m_external = nullptr;
    std::unique_ptr<TImageBuffer> m_own;
    std::unique_ptr<AsyncQueue> m_async;
};

}  // namespace morvane
