/*
 * Runs image loading and saving for TImageIO. It picks a format, gets a codec through CodecLookup,
 * opens or wraps the stream, and runs the codec's Read or Write inside Finishing, so DoFinishWork
 * is called once per attempt whether it succeeds or throws. Per-format differences come from
 * kFormatTraits: read buffering, the resolution fix-up, conversion to 24-bit RGB before saving,
 * and a 12-byte stream block header. With AsyncMode set and a bitmap the object does not own,
 * LoadCodec and SaveCodec hand the same call to an AsyncQueue worker, which runs queued operations
 * one after another. TImageParams holds the metadata of the current file, and its DPI setters also
 * update an attached document.
 */
#include "ioframe.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "codecs/tiff/exiftags.h"
#include "byteorder.h"
#include "fileformats.h"
#include "imagedocument.h"
#include "imageproc.h"
#include "streams.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Used when a reader leaves a resolution below 2.
constexpr int32_t kDefaultDpi = 300;

// What the load and save sequences do differently per format.
struct FormatTraits {
    int32_t FileType = 0;
    size_t ReadBuffer = 0;           // read through a TBufferedReadStream of this size
    bool FixDpi = true;              // a resolution below 2 becomes the default after reading
    bool SaveAs24RGB = false;        // saved from pf24RGB (or pf1g), converted in place
    const char* BlockTag = nullptr;  // the tag of a stream block header
};

// Formats not listed read unbuffered, fix the resolution, save the buffer as it is and
// have no block header.
constexpr FormatTraits kFormatTraits[] = {
    {ftTIFF, 0, false, false, "TIFF"}, {ftJPEG, 8192, true, true, "JFIF"},
    {ftICO, 0, true, true, nullptr},   {ftJP2, 0, true, true, nullptr},
    {ftJ2K, 0, true, true, nullptr},
};

// Returns the first listed row; an unlisted format gets a FormatTraits carrying only FileType,
// with the default members described above.
FormatTraits TraitsOf(int32_t fileType) {
    for (const FormatTraits& traits : kFormatTraits) {
        if (traits.FileType == fileType)
            return traits;
    }
    return FormatTraits{fileType};
}

// A stream block header: four ASCII characters, a 32-bit zero and the 32-bit length of
// the data that follows (little-endian).
constexpr size_t kBlockHeaderSize = 12;

// Steps over a block header of `tag` at the stream position, if there is one.
void SkipBlockHeader(TStream& stream, const char* tag) {
    if (!tag)
        return;
    int64_t start = stream.Position();
    uint8_t header[kBlockHeaderSize];
    // Only the tag and the four zero bytes are checked, not the length field. A short read or a
    // mismatch seeks back, so the reader sees the data from the original position.
    bool found = stream.ReadExact(header, sizeof header) && std::memcmp(header, tag, 4) == 0 &&
                 header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0;
    if (!found)
        stream.Seek(start);
}

// Runs `body`; DoFinishWork follows, also when an exception leaves `body` (it then goes
// on to the caller after the finish notification, with Aborting set).
template <class Body>
void Finishing(TImageIO& io, Body&& body) {
    // Aborting is set before DoFinishWork so finish handlers see the failure; the exception is
    // then rethrown unchanged.
    try {
        body();
    } catch (...) {
        io.Aborting = true;
        io.DoFinishWork();
        throw;
    }
    io.DoFinishWork();
}

// Lays the image over `background` by its alpha, as a merge lays layer 0 over the
// document's background; the alpha left is opaque, so the file's layout stays the one
// the buffer had.
void ComposeOverBackground(TImageBuffer& bitmap, TColor background) {
    // The format is converted first, so DropAlpha works on 24-bit RGB.
    if (bitmap.PixelFormat() != pf24RGB)
        bitmap.PixelFormat(pf24RGB);
    bitmap.DropAlpha(true, background);
    bitmap.Alpha();
}

}  // namespace

// --- TProgressRec ---

void TProgressRec::Start(int64_t units) {
    // per1 is the percent per unit: 400 units give 0.25, so every fourth Step raises the percent
    // by one. Zero or negative units give 0. prog starts at -1, so the first Step always reports.
    per1 = units > 0 ? 100.0 / double(units) : 0;
    val = 0;
    prog = -1;
}

void TProgressRec::Step() {
    ++val;
    // With the default rounding mode, halves go to even: with per1 0.25, val 2 gives 0.5 and
    // rounds to 0, while val 6 gives 1.5 and rounds to 2.
    int percent = int(std::lrint(double(val) * per1));  // ties to even
    // The handler is called only when the whole percent changes, not on every step.
    if (percent != prog)
        Report(percent);
}

void TProgressRec::Report(int percent) {
    prog = percent;
    if (fOnProgress)
        fOnProgress(Sender, percent);
}

// --- TRecordImage ---

TRecordImage& TRecordImage::operator=(const TRecordImage& other) {
    // The guard keeps self-assignment from doing any work.
    if (this == &other)
        return *this;
    // An empty source leaves this record empty as well.
    if (!other.m_image) {
        m_image.reset();
        return *this;
    }
    // Assign copies into a new buffer that replaces m_image only afterwards, so an exception from
    // Assign leaves this record unchanged.
    auto copy = std::make_unique<TImageBuffer>();
    copy->Assign(*other.m_image);
    m_image = std::move(copy);
    return *this;
}

// --- TImageParams ---

void TImageParams::SetDefaultParams() {
    *this = TImageParams(Owner);
}

// Clears the metadata read from the previous file, group by group; TiffOrientation returns to 1,
// the value TurnUpright also leaves.
void TImageParams::ResetInfo() {
    // general
    InputICCProfile.clear();

    // JPEG
    JpegMarkers.Clear();
    IptcList.Reset();
    XmpText.clear();
    IccProfile.clear();

    // PNG
    PngTextKeys.clear();
    PngTextValues.clear();

    // BMP

    // GIF
    GifComments.clear();

    // TIFF
    TiffOrientation = 1;
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
    ImageAnnotations.clear();

    // ICO

    // JPEG 2000

    // EXIF
    tiff::ResetExifFields(*this);
}

// Keeps the EXIF resolution in step with unit 2 (inches) and passes both values to an attached
// document. Setting X and then Y pushes twice, the first time with the old Y.
void TImageParams::SetDpiX(int32_t value) {
    DpiX = value;
    EXIF_XResolution = value;
    EXIF_ResolutionUnit = 2;
    if (Owner && Owner->AttachedDocument())
        Owner->AttachedDocument()->SetResolution(DpiX, DpiY);
}

void TImageParams::SetDpiY(int32_t value) {
    DpiY = value;
    EXIF_YResolution = value;
    EXIF_ResolutionUnit = 2;
    if (Owner && Owner->AttachedDocument())
        Owner->AttachedDocument()->SetResolution(DpiX, DpiY);
}

// Orientations 2 to 8 are applied to the image and to a non-empty EXIF thumbnail; 1 or values out
// of range change nothing.
void TurnUpright(TImageBuffer& image, TImageParams& params) {
    const int orientation = params.TiffOrientation;
    if (orientation < 2 || orientation > 8)
        return;
    if (!image.IsEmpty())
        image.ApplyOrientation(orientation);
    if (TImageBuffer* thumbnail = params.ExifThumbnail.Get(); thumbnail && !thumbnail->IsEmpty())
        thumbnail->ApplyOrientation(orientation);
    // Orientations 5 to 8 exchange the axes, so the recorded sizes are swapped to match the turned
    // pixels.
    if (orientation >= 5) {
        std::swap(params.Width, params.Height);
        std::swap(params.OriginalWidth, params.OriginalHeight);
    }
    // Resetting to 1 makes a second call a no-op.
    params.TiffOrientation = 1;
    params.EXIF_Orientation = 1;
}

// One index is used for every format, so a format-specific index never keeps a stale value.
void TImageParams::SetImageIndex(int32_t value) {
    ImageIndex = value;
    TiffImageIndex = value;
    GifImageIndex = value;
    IcoImageIndex = value;
}

// --- asynchronous operations ---

// The pending operations of one TImageIO (its TIOThread list) and the worker that runs
// them in order. Operations on one object never overlap: it is used by one thread at a
// time, the worker included.
class TImageIO::AsyncQueue {
  public:
    // m_stopping is set under the lock so the worker sees it when woken; Run returns only when the
    // list is empty, so queued operations still run before the join.
    ~AsyncQueue() {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_worker.joinable())
            m_worker.join();
    }

    void Push(TImageIO& io, std::function<void()> work) {
        std::lock_guard lock(m_lock);
        m_pending.push_back(std::move(work));
        // The worker starts on the first Push and holds io by reference; the TImageIO destructor
        // resets m_async, which joins it.
        if (!m_worker.joinable())
            m_worker = std::thread([this, &io] { Run(io); });
        m_wake.notify_all();
    }

    // m_workerId is written when Run starts; until then it holds the default id, which matches no
    // running thread.
    bool OnWorker() const { return std::this_thread::get_id() == m_workerId.load(); }

    // Pending operations, the running one included; sets Aborting under the lock when asked.
    size_t Count(TImageIO& io, bool aborting) {
        std::lock_guard lock(m_lock);
        if (aborting)
            io.Aborting = true;
        // The running operation is counted so a waiter does not return while the last operation is
        // still executing.
        return m_pending.size() + (m_running ? 1 : 0);
    }

    void WaitBriefly() {
        std::unique_lock lock(m_lock);
        // Wakes when an operation finishes or after 1 ms, whichever comes first; WaitThreads
        // checks the count again in a loop.
        m_done.wait_for(lock, std::chrono::milliseconds(1));
    }

  private:
    void Run(TImageIO& io) {
        m_workerId = std::this_thread::get_id();
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            // The list can only be empty here when stopping was asked for.
            if (m_pending.empty())
                return;
            std::function<void()> work = std::move(m_pending.front());
            m_pending.pop_front();
            m_running = true;
            // The lock is released while the operation runs, so Push and Count from other threads
            // are not blocked.
            lock.unlock();
            // No exception leaves the worker; the failure shows as Aborting.
            try {
                work();
            } catch (...) {
                io.Aborting = true;
            }
            lock.lock();
            m_running = false;
            m_done.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    std::deque<std::function<void()>> m_pending;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_worker;
    std::atomic<std::thread::id> m_workerId{};
};

// --- TImageIO ---

TImageIO::TImageIO()
    : m_params(this),
      m_own(std::make_unique<TImageBuffer>()),
      m_async(std::make_unique<AsyncQueue>()) {}

TImageIO::~TImageIO() {
    // Passing true sets Aborting so a running operation can stop early; the reset then joins the
    // worker after the queue drains.
    WaitThreads(true);
    m_async.reset();
}

TImageBuffer* TImageIO::IOBitmap() {
    // Precedence is the attached document's current buffer, then an external buffer, then the
    // object's own buffer.
    if (m_document)
        return &m_document->CurrentBuffer();
    if (m_external)
        return m_external;
    return m_own.get();
}

void TImageIO::SetIOBitmap(TImageBuffer* bitmap) {
    m_external = bitmap;
}

bool TImageIO::OwnsBitmap() const {
    // True only with neither a document nor an external buffer; QueueAsync then refuses, so work
    // on the own buffer always runs synchronously.
    return !m_document && !m_external;
}

void TImageIO::AttachedDocument(TImageDocument* document) {
    m_document = document;
    if (!document)
        return;
    // Both values are read before setting, because SetDpiX already pushes the new X and the
    // params' old Y to the document, which would overwrite the document's Y.
    int32_t dpiX = document->DpiX(), dpiY = document->DpiY();
    m_params.SetDpiX(dpiX);
    m_params.SetDpiY(dpiY);
}

TColor TImageIO::EffectiveBackground() const {
    return m_document ? m_document->Background : Background;
}

void TImageIO::SetBackground(TColor color) {
    if (m_document) {
        m_document->Background = color;
    } else {
        Background = color;
    }
}

bool TImageIO::HasReader(int32_t fileType) const {
    // Without CodecLookup no format has a reader.
    const TCodecEntry* codec = CodecLookup ? CodecLookup(fileType) : nullptr;
    return codec && codec->Read;
}

bool TImageIO::QueueAsync(std::function<void()> work) {
    // On the worker, this returns false, so a queued LoadCodec or SaveCodec that calls itself
    // again runs the work instead of queuing it a second time.
    if (!AsyncMode || OwnsBitmap() || m_async->OnWorker())
        return false;
    m_async->Push(*this, std::move(work));
    return true;
}

void TImageIO::WaitThreads(bool aborting) {
    // On the worker itself (a handler of a queued operation) there is nothing to wait for
    // that could finish.
    if (m_async->OnWorker())
        return;
    // Polls in steps of at most 1 ms; with aborting set, Aborting is raised again on every check.
    while (m_async->Count(*this, aborting) > 0)
        m_async->WaitBriefly();
}

void TImageIO::Fail(std::string_view reason) {
    m_abortReason = reason;
    Aborting = true;
    DoFinishWork();
}

void TImageIO::DoFinishWork() {
    // Progress 100 is reported before the finish handler, on failure as well as on success.
    if (OnProgress)
        OnProgress(this, 100);
    if (OnFinishWork)
        OnFinishWork(this);
}

TProgressRec TImageIO::MakeProgress() {
    TProgressRec progress;
    if (OnProgress) {
        // The lambda checks OnProgress at each call, so a handler cleared after this point is not
        // called.
        progress.fOnProgress = [this](void* sender, int percent) {
            if (OnProgress)
                OnProgress(sender, percent);
        };
    }
    progress.Sender = this;
    // These pointers let a codec see an abort request and record a reason for it.
    progress.Aborting = &Aborting;
    progress.Reason = &m_abortReason;
    return progress;
}

// --- loading ---

void TImageIO::LoadFile(const fs::path& fileName) {
    // Content detection without the extension check comes first; unknown content falls back to the
    // extension.
    int32_t fileType = FindFileFormat(fileName, false);
    if (fileType != ftNone) {
        LoadFileFormat(fileName, fileType);
    } else {
        LoadFileByExtension(fileName);
    }
}

void TImageIO::LoadFileFormat(const fs::path& fileName, int32_t fileType) {
    // A code without a row (a RIFF AVI file, say) has no loader in this build: it fails
    // like an unknown format rather than leaving the previous image as if loaded.
    if (!FindFormatByCode(fileType)) {
        Fail(kAbortUnknownFormat);
        return;
    }
    // A format with a row but no reader also falls back to the extension.
    if (HasReader(fileType)) {
        LoadCodec(fileType, fileName);
    } else {
        LoadFileByExtension(fileName);
    }
}

void TImageIO::LoadFileByExtension(const fs::path& fileName) {
    if (!IOBitmap())
        return;
    // An empty name has no extension row and fails as an unknown format.
    const TFileFormatInfo* row = fileName.empty() ? nullptr : FindFormatOfFileName(fileName);
    if (!row) {
        Fail(kAbortUnknownFormat);
        return;
    }
    if (HasReader(row->FileType)) {
        LoadCodec(row->FileType, fileName);
        return;
    }
    // A row without a reader in this build.
    m_params.ResetInfo();
    m_params.FileName.clear();
    m_params.FileType = ftNone;
    Fail(kAbortNoReader);
}

void TImageIO::LoadCodec(int32_t fileType, const fs::path& fileName) {
    // The path is captured by value, so it outlives the caller.
    if (QueueAsync([this, fileType, fileName] { LoadCodec(fileType, fileName); }))
        return;
    Load(fileType, &fileName, nullptr);
}

void TImageIO::LoadCodec(int32_t fileType, TStream& stream) {
    // The stream is captured by reference, so with async loading the caller must keep it alive
    // until the queued load has run.
    if (QueueAsync([this, fileType, &stream] { LoadCodec(fileType, stream); }))
        return;
    Load(fileType, nullptr, &stream);
}

void TImageIO::Load(int32_t fileType, const fs::path* fileName, TStream* stream) {
    // Aborting stays true until the reader starts, so a failure before it, such as a file that
    // cannot be opened, is reported as aborted.
    Aborting = true;
    m_abortReason.clear();
    TImageBuffer* bitmap = IOBitmap();
    const TCodecEntry* codec = CodecLookup ? CodecLookup(fileType) : nullptr;
    if (!bitmap || !codec || !codec->Read) {
        Fail(kAbortNoReader);
        return;
    }
    const FormatTraits traits = TraitsOf(fileType);
    Finishing(*this, [&] {
        m_params.ResetInfo();
        std::optional<TWideFileStream> file;
        // The file stream lives in this optional and is closed when the lambda ends, including on
        // an exception.
        if (fileName)
            stream = &file.emplace(*fileName, TWideFileStream::Mode::OpenRead);
        // The header is skipped before any buffering is added, so its seek-back acts on the
        // underlying stream.
        SkipBlockHeader(*stream, traits.BlockTag);

        Aborting = false;
        TProgressRec progress = MakeProgress();
        bitmap->DropAlpha(false, EffectiveBackground());
        std::optional<TBufferedReadStream> buffered;
        if (traits.ReadBuffer)
            stream = &buffered.emplace(*stream, traits.ReadBuffer);
        TReadContext context{*stream, *bitmap, m_params, progress, *this};
        codec->Read(context);
        // Fixes the resolution, applies the alpha mask and may resample, all before the document
        // is told of the change.
        AfterRead(context, traits.FixDpi);

        // A load from a stream records an empty file name.
        m_params.FileName = fileName ? *fileName : fs::path();
        m_params.FileType = fileType;
        if (m_document) {
            m_document->SetResolution(m_params.DpiX, m_params.DpiY);
            m_document->ImageChanged();
        }
    });
}

void TImageIO::AfterRead(TReadContext& context, bool fixDpi) {
    // TIFF has FixDpi off, so its resolution is kept as read, even when it is below 2.
    if (fixDpi && m_params.DpiX < 2)
        m_params.SetDpiX(kDefaultDpi);
    if (fixDpi && m_params.DpiY < 2)
        m_params.SetDpiY(kDefaultDpi);

    TImageBuffer& bitmap = context.Bitmap;
    const TPixelMask* mask = context.AlphaMask.get();
    // A mask that does not match the image (a reader that stopped half way) is dropped.
    if (mask && mask->Width() == bitmap.Width() && mask->Height() == bitmap.Height() &&
        !bitmap.IsEmpty()) {
        if (TImageBuffer* alpha = bitmap.Alpha()) {
            alpha->CopyFromPixelMask(mask);
            alpha->FullyOpaque = mask->FullyOpaque;
        }
    }
    // The mask is released whether or not it was applied.
    context.AlphaMask.reset();
    ApplyAutoAdjustDPI(bitmap);
}

// AutoAdjustDPI: resamples the image (alpha included) so that DpiX and DpiY become
// equal, stretching the shorter side. FilteredAdjustDPI picks the fast linear filter over
// the nearest-pixel copy.
void TImageIO::ApplyAutoAdjustDPI(TImageBuffer& bitmap) {
    const int32_t dpiX = m_params.DpiX, dpiY = m_params.DpiY;
    // Skipped when turned off, when both values are equal, when either is below 1, or when the
    // image is empty.
    if (!AutoAdjustDPI || dpiX == dpiY || dpiX < 1 || dpiY < 1 || bitmap.IsEmpty())
        return;
    TImageProcessor proc;
    proc.AttachedBitmap(&bitmap);
    const TResampleFilter filter = FilteredAdjustDPI ? rfFastLinear : rfNone;
    // The side across the longer one is rescaled. A 300x200 image at 300 by 150 dpi gets height
    // 200/150*300 = 400, so it becomes 300x400 with DpiY 300. The result is clamped to at least 1
    // pixel.
    if (bitmap.Height() < bitmap.Width()) {
        const double height = std::nearbyint(double(bitmap.Height()) / dpiY * dpiX);
        proc.Resample(bitmap.Width(), int32_t(std::clamp(height, 1.0, double(INT32_MAX))), filter);
        m_params.SetDpiY(dpiX);
    } else {
        const double width = std::nearbyint(double(bitmap.Width()) / dpiX * dpiY);
        proc.Resample(int32_t(std::clamp(width, 1.0, double(INT32_MAX))), bitmap.Height(), filter);
        m_params.SetDpiX(dpiY);
    }
}

void TImageIO::ReadFileParams(const fs::path& fileName) {
    int32_t fileType = ftNone;
    try {
        // With verifyExtension set, content that contradicts the extension gives ftNone.
        fileType = FindFileFormat(fileName, true);
    } catch (...) {
        fileType = ftNone;
    }
    m_params.FileType = fileType;
    m_params.ResetInfo();
    m_abortReason.clear();
    try {
        const TCodecEntry* codec = CodecLookup ? CodecLookup(fileType) : nullptr;
        if (!codec || !codec->Read) {
            // The reason tells apart content nothing recognized from a known format without a
            // reader.
            m_abortReason = fileType == ftNone ? kAbortUnknownFormat : kAbortNoReader;
            Aborting = true;
        } else {
            TWideFileStream file(fileName, TWideFileStream::Mode::OpenRead);
            TStream* stream = &file;
            const FormatTraits traits = TraitsOf(fileType);
            // The block header is skipped as in Load, so the reader starts at the same data.
            SkipBlockHeader(file, traits.BlockTag);
            Aborting = false;
            std::optional<TBufferedReadStream> buffered;
            if (traits.ReadBuffer)
                stream = &buffered.emplace(file, traits.ReadBuffer);
            TProgressRec progress = MakeProgress();
            // The reader decodes no rows; a scratch buffer keeps the current image intact
            // whatever it does.
            TImageBuffer scratch;
            TReadContext context{*stream, scratch, m_params, progress, *this, true};
            codec->Read(context);
        }
    } catch (...) {
        Aborting = true;
    }
    // Any failure leaves FileType at ftNone, while FileName is still set to the requested name.
    if (Aborting)
        m_params.FileType = ftNone;
    m_params.FileName = fileName;
    // This path never queues; it always runs synchronously and always reports finish.
    DoFinishWork();
}

// Each Load...File method fixes the type code and goes through LoadCodec, so async queuing and
// codec lookup apply as for any other format.
void TImageIO::LoadTiffFile(const fs::path& fileName) {
    LoadCodec(ftTIFF, fileName);
}
void TImageIO::LoadGifFile(const fs::path& fileName) {
    LoadCodec(ftGIF, fileName);
}
void TImageIO::LoadJpegFile(const fs::path& fileName) {
    LoadCodec(ftJPEG, fileName);
}
void TImageIO::LoadBmpFile(const fs::path& fileName) {
    LoadCodec(ftBMP, fileName);
}
void TImageIO::LoadIcoFile(const fs::path& fileName) {
    LoadCodec(ftICO, fileName);
}
void TImageIO::LoadPngFile(const fs::path& fileName) {
    LoadCodec(ftPNG, fileName);
}
void TImageIO::LoadJp2File(const fs::path& fileName) {
    LoadCodec(ftJP2, fileName);
}
void TImageIO::LoadJ2kFile(const fs::path& fileName) {
    LoadCodec(ftJ2K, fileName);
}

// Stream variants pass the stream by reference; with async loading it must stay alive until the
// queued load runs.
void TImageIO::LoadTiffStream(TStream& stream) {
    LoadCodec(ftTIFF, stream);
}
void TImageIO::LoadGifStream(TStream& stream) {
    LoadCodec(ftGIF, stream);
}
void TImageIO::LoadJpegStream(TStream& stream) {
    LoadCodec(ftJPEG, stream);
}
void TImageIO::LoadBmpStream(TStream& stream) {
    LoadCodec(ftBMP, stream);
}
void TImageIO::LoadIcoStream(TStream& stream) {
    LoadCodec(ftICO, stream);
}
void TImageIO::LoadPngStream(TStream& stream) {
    LoadCodec(ftPNG, stream);
}
void TImageIO::LoadJp2Stream(TStream& stream) {
    LoadCodec(ftJP2, stream);
}
void TImageIO::LoadJ2kStream(TStream& stream) {
    LoadCodec(ftJ2K, stream);
}

// --- saving ---

void TImageIO::SaveCodec(int32_t fileType, const fs::path& fileName) {
    if (QueueAsync([this, fileType, fileName] { SaveCodec(fileType, fileName); }))
        return;
    Save(fileType, &fileName, nullptr);
}

void TImageIO::SaveCodec(int32_t fileType, TStream& stream) {
    if (QueueAsync([this, fileType, &stream] { SaveCodec(fileType, stream); }))
        return;
    Save(fileType, nullptr, &stream);
}

void TImageIO::Save(int32_t fileType, const fs::path* fileName, TStream* stream) {
    // As in Load, a failure before the writer starts is reported as aborted.
    Aborting = true;
    m_abortReason.clear();
    TImageBuffer* bitmap = IOBitmap();
    const TCodecEntry* codec = CodecLookup ? CodecLookup(fileType) : nullptr;
    if (!bitmap || !codec || !codec->Write) {
        Fail(kAbortNoWriter);
        return;
    }
    const FormatTraits traits = TraitsOf(fileType);
    Finishing(*this, [&] {
        const TPixelFormatKind format = bitmap->PixelFormat();
        // Converts the shared buffer itself; an empty buffer, or one already in pf24RGB or pf1g,
        // is left alone.
        if (traits.SaveAs24RGB && !bitmap->IsEmpty() && format != pf24RGB && format != pf1g)
            bitmap->PixelFormat(pf24RGB);
        // Transparency is flattened onto the background unless the codec's KeepsAlpha accepts this
        // buffer and these params.
        if (bitmap->HasTransparency() && !(codec->KeepsAlpha && codec->KeepsAlpha(*bitmap, m_params)))
            ComposeOverBackground(*bitmap, EffectiveBackground());
        if (codec->PrepareSave)
            codec->PrepareSave(*bitmap, m_params);
        // The writer fills a new file; the target is replaced only when it succeeded.
        std::optional<ReplacingFileStream> file;
        if (fileName)
            stream = &file.emplace(*fileName);
        // Only stream saves with StreamHeaders set, for a format that has a tag (TIFF or JPEG),
        // get a block header.
        const bool blockHeader = !fileName && StreamHeaders && traits.BlockTag;
        const int64_t start = stream->Position();
        if (blockHeader) {
            // A placeholder with zero fields; the length is written after the data is known.
            uint8_t header[kBlockHeaderSize] = {};
            std::memcpy(header, traits.BlockTag, 4);
            stream->WriteExact(header, sizeof header);
        }

        Aborting = false;
        TProgressRec progress = MakeProgress();
        TWriteContext context{*stream, *bitmap, m_params, progress, *this};
        codec->Write(context);

        if (blockHeader) {
            const int64_t end = stream->Position();
            // With start 0 and end 1012, the length is 1000, stored little-endian at offset 8.
            const int64_t length = end - start - int64_t(kBlockHeaderSize);
            uint8_t field[4];
            PutLe32(field, uint32_t(length));
            stream->Seek(start + 8);
            // A length over 32 bits marks the save aborted, but the seek to the end still happens,
            // so the stream is left after the data.
            if (length > int64_t(UINT32_MAX) || !stream->WriteExact(field, 4))
                Aborting = true;
            stream->Seek(end);
        }
        if (file && !Aborting)
            file->Commit();  // raises EFCreateError, Aborting then set
        // Recorded whether or not the writer or the length patch set Aborting.
        m_params.FileName = fileName ? *fileName : fs::path();
        m_params.FileType = fileType;
    });
}

// Each Save...File method fixes the type code and goes through SaveCodec, so conversion,
// flattening and file replacement apply as for any other format.
void TImageIO::SaveJpegFile(const fs::path& fileName) {
    SaveCodec(ftJPEG, fileName);
}
void TImageIO::SavePngFile(const fs::path& fileName) {
    SaveCodec(ftPNG, fileName);
}
void TImageIO::SaveBmpFile(const fs::path& fileName) {
    SaveCodec(ftBMP, fileName);
}
void TImageIO::SaveGifFile(const fs::path& fileName) {
    SaveCodec(ftGIF, fileName);
}
void TImageIO::SaveTiffFile(const fs::path& fileName) {
    SaveCodec(ftTIFF, fileName);
}
void TImageIO::SaveIcoFile(const fs::path& fileName) {
    SaveCodec(ftICO, fileName);
}
void TImageIO::SaveJ2kFile(const fs::path& fileName) {
    SaveCodec(ftJ2K, fileName);
}
void TImageIO::SaveJp2File(const fs::path& fileName) {
    SaveCodec(ftJP2, fileName);
}

// Stream saves may get a block header, depending on StreamHeaders and the format's tag.
void TImageIO::SaveJpegStream(TStream& stream) {
    SaveCodec(ftJPEG, stream);
}
void TImageIO::SavePngStream(TStream& stream) {
    SaveCodec(ftPNG, stream);
}
void TImageIO::SaveBmpStream(TStream& stream) {
    SaveCodec(ftBMP, stream);
}
void TImageIO::SaveGifStream(TStream& stream) {
    SaveCodec(ftGIF, stream);
}
void TImageIO::SaveTiffStream(TStream& stream) {
    SaveCodec(ftTIFF, stream);
}
void TImageIO::SaveIcoStream(TStream& stream) {
    SaveCodec(ftICO, stream);
}
void TImageIO::SaveJ2kStream(TStream& stream) {
    SaveCodec(ftJ2K, stream);
}
// With async saving, the stream must outlive the queued save.
void TImageIO::SaveJp2Stream(TStream& stream) {
    SaveCodec(ftJP2, stream);
}

}  // namespace morvane
