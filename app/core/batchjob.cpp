#include "batchjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "imageproc.h"
#include "joblists.h"

namespace morvane {

namespace {

// Blanks and control characters at both ends do not count (as the prefix test wants).
std::string_view TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string UpperAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return s;
}

[[noreturn]] void ThrowSystem(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + SystemErrorText(error));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

}  // namespace

std::string_view FileStepName(FileStep step) {
    switch (step) {
        case FileStep::Load:
            return "load";
        case FileStep::Resize:
            return "resize";
        case FileStep::Watermark:
            return "watermark";
        case FileStep::Save:
            return "save";
        case FileStep::Copy:
            return "copy";
    }
    return {};
}

std::string FileLine(int64_t number, std::string_view name, bool ok) {
    return FileLine(number, name, ok ? FileStatus::Ok : FileStatus::Error);
}

std::string FileLine(int64_t number, std::string_view name, FileStatus status) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%02lld", static_cast<long long>(number));
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on the chain of
    // operator+ that starts with a literal.
    std::string line = "[";
    line += digits;
    line += "] Processing ";
    line += name;
    line += status == FileStatus::Ok      ? "... OK"
            : status == FileStatus::Error ? "... Error"
                                          : "... Skipped";
    return line;
}

std::string DoneMessage(int32_t seconds) {
    if (seconds <= 60)
        return "Done in " + std::to_string(seconds) + " seconds.";
    return "Done in " + std::to_string(seconds / 60) + " minutes and " +
           std::to_string(seconds % 60) + " seconds.";
}

std::string NumberedName(std::string_view prefix, int64_t number,
                         const std::filesystem::path& source) {
    return std::string(prefix) + std::to_string(number) + FileExtension(source);
}

std::string ReplaceExtension(std::string_view name, std::string_view extension) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        dot = name.size();
    }
    return std::string(name.substr(0, dot)) + std::string(extension);
}

std::filesystem::path OutputPathFor(const JobSettings& s, const ImageEntry& row, size_t index) {
    std::string folder = s.Output;
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    const std::filesystem::path& source = row.FullPath;
    const std::string_view prefix = s.RenameText;
    const bool numbered = s.Rename && !TrimBlanks(prefix).empty();
    std::string name;
    if (s.Rename && !s.Resize && !s.Convert && !s.Watermark) {
        name = numbered ? NumberedName(prefix, int64_t(index) + 1, source)
                        : source.filename().string();
    } else {
        name = numbered ? NumberedName(prefix, int64_t(index) + 1, source) : row.DisplayName;
        if (s.Convert && !ConvertExtension(s.ConvertItem).empty())
            name = ReplaceExtension(name, ConvertExtension(s.ConvertItem));
    }
    return std::filesystem::path(folder + "/" + name);
}

void CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    if (std::filesystem::equivalent(source, target, ec)) {
        throw std::runtime_error("Cannot copy \"" + source.string() + "\" onto itself");
    }
    FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        ThrowSystem("Cannot open file \"" + source.string() + "\"", errno);
    struct stat info {};
    if (fstat(in.get(), &info) != 0)
        ThrowSystem("Cannot read \"" + source.string() + "\"", errno);

    std::filesystem::path folder = target.parent_path();
    std::string temp = (folder.empty() ? std::string(".") : folder.string()) + "/." +
                       target.filename().string() + ".XXXXXX";
    FileDescriptor out(mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0)
        ThrowSystem("Cannot create file \"" + target.string() + "\"", errno);
    auto fail = [&](const std::string& what, int error) {
        unlink(temp.c_str());
        ThrowSystem(what, error);
    };

    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        ssize_t n = read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("Cannot read \"" + source.string() + "\"", errno);
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail("Cannot write \"" + target.string() + "\"", w < 0 ? errno : ENOSPC);
            done += w;
        }
    }
    // Like a copy by the shell: same permission bits and modification time.
    fchmod(out.get(), info.st_mode & 07777);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(out.get(), times);
    if (close(out.release()) != 0)
        fail("Cannot write \"" + target.string() + "\"", errno);
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        fail("Cannot create file \"" + target.string() + "\"", errno);
    }
}

BatchProcessor::BatchProcessor(JobObserver& observer) : m_observer(observer) {
#if defined(__GLIBC__)
    // Every file allocates and frees buffers of the same few sizes (the decoded image, the
    // resampling work image, the result). By default the allocator hands such blocks back
    // to the system and the next file faults every page in again, zero-filled; kept in the
    // heap they are reused. The peak stays that of the largest file.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    m_io.AttachedDocument(&m_document);
    m_background = m_document.Background;
    // The job never undoes a resample; an undo copy per file would only cost a copy of
    // every image.
    m_document.Proc().AutoUndo = false;
}

BatchProcessor::~BatchProcessor() = default;

StartOutcome BatchProcessor::StartJob(const JobSettings& settings, std::vector<ImageEntry> rows) {
    if (!settings.Resize && !settings.Convert && !settings.Rename && !settings.Watermark) {
        m_observer.ShowMessage(JobMessageKind::Warning, std::string(kNoTaskWarning));
        return StartOutcome::NoTask;
    }
    m_settings = settings;
    m_rows = std::move(rows);
    m_summary = JobSummary{};
    m_summary.Total = int64_t(m_rows.size());

    m_observer.StateChanged(JobState::Starting);
    m_observer.Progress(0, m_summary.Total);
    m_observer.WriteLog("Tasks:", kLogBlack);
    if (m_settings.Resize)
        m_observer.WriteLog(" - Resize images", kLogBlack);
    if (m_settings.Convert && !ConvertFormatName(m_settings.ConvertItem).empty()) {
        m_observer.WriteLog(
            " - Convert to " + std::string(ConvertFormatName(m_settings.ConvertItem)), kLogBlack);
    }
    if (m_settings.Rename)
        m_observer.WriteLog(" - Rename images", kLogBlack);

    m_filter = ResampleFilterAt(m_settings.ResizeFilter);
    m_dct = DctMethodAt(m_settings.DCT);
    m_pngFilter = PngFilterAt(m_settings.PNGFilter);
    m_bmpCompression = BmpCompressionOf(m_settings.RLE);
    m_tiffCompression = TiffCompressionAt(m_settings.TIFFCompression);

    const std::string& folder = m_settings.Output;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        m_observer.WriteLog("Looking for directory " + folder + "... Found", kLogGreen);
    } else {
        m_observer.WriteLog("Looking for directory " + folder + "... Not found", kLogRed);
        if (folder.empty()) {
            m_observer.ShowMessage(JobMessageKind::Error, std::string(kCreateFolderError));
            m_summary.FolderFailed = true;
            m_observer.StateChanged(JobState::FolderFailed);
            return StartOutcome::FolderFailed;
        }
        std::filesystem::create_directories(folder, ec);
        if (std::filesystem::is_directory(folder, ec)) {
            m_observer.WriteLog("Creating output directory " + folder + "... OK", kLogGreen);
        } else {
            m_observer.WriteLog("Creating output directory " + folder + "... Error", kLogRed);
            m_observer.WriteLog("Done.", kLogBlack);
            m_summary.FolderFailed = true;
            m_observer.StateChanged(JobState::FolderFailed);
            return StartOutcome::FolderFailed;
        }
    }
    return StartOutcome::Started;
}

void BatchProcessor::RunJob() {
    m_observer.StateChanged(JobState::Running);
    m_observer.WriteLog("Process started...", kLogBlack);
    m_cancelRequested.store(false);
    const int64_t count = int64_t(m_rows.size());
    m_observer.Progress(0, count);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_cancelRequested.load())
            break;
        const FileReport report = RunFile(i);
        const FileStatus status = report.Status;
        (status == FileStatus::Ok      ? m_summary.Succeeded
         : status == FileStatus::Error ? m_summary.Failed
                                       : m_summary.Skipped)++;
        m_observer.WriteLog(FileLine(int64_t(i) + 1, m_rows[i].DisplayName, status),
                            status == FileStatus::Ok      ? kLogGreen
                            : status == FileStatus::Error ? kLogRed
                                                          : kLogBlack);
        m_observer.FileDone(report);
        m_observer.Progress(int64_t(i) + 1, count);
    }
}

void BatchProcessor::FinishJob(int32_t elapsedSeconds) {
    if (m_cancelRequested.load()) {
        m_summary.Cancelled = true;
        m_observer.Progress(m_summary.Total, m_summary.Total);
        m_observer.WriteLog("Process cancelled...", kLogRed);
    }
    m_observer.WriteLog(DoneMessage(elapsedSeconds), kLogBlack);
    m_observer.StateChanged(JobState::Finished);
}

void BatchProcessor::Cancel() {
    m_cancelRequested.store(true);
    m_io.Aborting.store(true);
}

FileReport BatchProcessor::RunFile(size_t index) {
    FileReport report;
    report.Number = int64_t(index) + 1;
    report.Source = m_rows[index].FullPath;
    const auto start = std::chrono::steady_clock::now();
    try {
        ProcessFile(index, report);
    } catch (const std::exception& error) {
        report.Status = FileStatus::Error;
        report.Reason = error.what();
        // A writer that raises a fixed text ("Error on creating PNG") may have said more
        // through the frame.
        const std::string& more = m_io.AbortReason();
        if (!more.empty() && report.Reason.find(more) == std::string::npos)
            report.Reason += ": " + more;
    } catch (...) {
        report.Status = FileStatus::Error;
        report.Reason = "unknown error";
    }
    report.Milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    return report;
}

void BatchProcessor::CheckNotAborted(std::string_view fallback) const {
    if (!m_io.Aborting.load())
        return;
    if (m_cancelRequested.load())
        throw std::runtime_error("cancelled");
    const std::string& reason = m_io.AbortReason();
    throw std::runtime_error(reason.empty() ? std::string(fallback) : reason);
}

void BatchProcessor::ProcessFile(size_t index, FileReport& report) {
    const ImageEntry& row = m_rows[index];
    const std::filesystem::path& source = row.FullPath;
    const JobSettings& s = m_settings;
    report.Output = OutputPathFor(s, row, index);
    if (SkipExisting) {
        std::error_code ec;
        if (std::filesystem::symlink_status(report.Output, ec).type() !=
            std::filesystem::file_type::not_found) {
            report.Status = FileStatus::Skipped;
            return;
        }
    }

    if (s.Rename && !s.Resize && !s.Convert && !s.Watermark) {
        report.Step = FileStep::Copy;
        CopyFileReplacing(source, report.Output);
        return;
    }

    // Whatever happens below, the next file finds a document with one blank layer.
    struct Reset {
        BatchProcessor& job;
        ~Reset() {
            try {
                job.ResetDocument();
            } catch (...) {
            }
        }
    } reset{*this};

    // Each file starts from the defaults: nothing that an earlier file (or its watermark)
    // left in the record, or in the background a PNG's background chunk sets, reaches
    // this file's output. The write options of UseOriginal are then the defaults plus
    // what this file's own load sets.
    TImageParams& params = m_io.Params();
    params.SetDefaultParams();
    m_document.Background = m_background;
    if (s.Resize) {
        params.Width = s.TargetWidth;
        params.Height = s.TargetHeight;
        params.JpegScale = 0;  // automatic: the smallest scale that still covers the target
    } else {
        params.JpegScale = 1;
    }
    report.Step = FileStep::Load;
    m_io.LoadFile(source);
    CheckNotAborted("the file could not be read");
    report.WidthBefore = params.OriginalWidth;
    report.HeightBefore = params.OriginalHeight;

    if (!s.UseOriginal)
        SetWriteOptions();
    report.Step = FileStep::Resize;
    if (s.Resize)
        ResizeImage();
    report.Step = FileStep::Watermark;
    if (s.Watermark)
        AddWatermark();

    report.Step = FileStep::Save;
    Save(report.Output, row.DisplayName);
    report.WidthAfter = m_document.LayerWidth(0);
    report.HeightAfter = m_document.LayerHeight(0);
}

void BatchProcessor::SetWriteOptions() {
    const JobSettings& s = m_settings;
    TImageParams& p = m_io.Params();
    p.JpegQuality = s.JPEGQuality;
    p.JpegProgressive = s.Progressive;
    p.JpegSmoothing = s.Smooth;
    p.JpegOptimalHuffman = s.Huffman;
    p.JpegDctMethod = m_dct;
    p.TiffCompression = m_tiffCompression;
    if (s.ColorSpace > 0)
        p.JpegColorSpace = JpegColorSpaceAt(s.ColorSpace, p.JpegColorSpace);
    p.PngInterlaced = s.Interlaced;
    p.PngFilter = m_pngFilter;
    p.PngCompression = s.Compression;
    p.BmpCompression = m_bmpCompression;
    p.GifInterlaced = s.GIFInterlaced;
}

void BatchProcessor::ResizeImage() {
    const JobSettings& s = m_settings;
    const TImageParams& p = m_io.Params();
    const int32_t w = p.OriginalWidth, h = p.OriginalHeight;
    const int32_t tw = s.TargetWidth, th = s.TargetHeight;
    if (!(w > tw || h > th))
        return;
    // The side to fit follows the orientation alone: a 600 x 500 image with a 640 x 480
    // target becomes 640 wide.
    TImageProcessor& proc = m_document.Proc();
    if (!s.Proportions) {
        proc.Resample(tw, th, m_filter);
    } else if (w >= h) {
        proc.Resample(tw, -1, m_filter);
    } else {
        proc.Resample(-1, th, m_filter);
    }
}

void BatchProcessor::AddWatermark() {
    const JobSettings& s = m_settings;
    std::error_code ec;
    const std::filesystem::path mark(s.WatermarkPath);
    if (s.WatermarkPath.empty() || !std::filesystem::is_regular_file(mark, ec))
        return;

    // The mark goes where the user sees it: on the picture as it is shown, not as the
    // camera stored it. The EXIF orientation written with it becomes 1.
    TurnUpright(m_document.CurrentBuffer(), m_io.Params());

    const int layer = m_document.AddLayer();
    // The save reads what the source's load left in the record (sample layout, palette,
    // write options, markers, metadata); the watermark's load overwrites all of that, so
    // it is put back once the layers are merged.
    const TImageParams sourceParams = m_io.Params();
    const TColor background = m_document.Background;
    m_io.LoadFile(mark);  // into the new current layer, with the load hints as they stand
    m_document.Background = background;  // a PNG mark's background chunk sets it
    CheckNotAborted("the watermark could not be read");

    TImageLayer* wm = m_document.LayerAt(layer);
    wm->LayerOpacity = s.Opacity;
    const int32_t w0 = m_document.LayerWidth(0), h0 = m_document.LayerHeight(0);
    const int32_t w1 = m_document.LayerWidth(layer), h1 = m_document.LayerHeight(layer);
    const int32_t mx = s.MarginX, my = s.MarginY;
    // Margins move the mark away from the edge it is placed at; the centred placements
    // treat them like the right and bottom ones.
    const int32_t left = mx, centreX = w0 / 2 - (w1 / 2 + mx), right = w0 - (w1 + mx);
    const int32_t top = my, centreY = h0 / 2 - (h1 / 2 + my), bottom = h0 - (h1 + my);
    switch (s.LayerPosition) {
        case 0:
            wm->LayerX = left, wm->LayerY = top;
            break;
        case 1:
            wm->LayerX = centreX, wm->LayerY = top;
            break;
        case 2:
            wm->LayerX = right, wm->LayerY = top;
            break;
        case 3:
            wm->LayerX = left, wm->LayerY = centreY;
            break;
        case 4:
            wm->LayerX = centreX, wm->LayerY = centreY;
            break;
        case 5:
            wm->LayerX = right, wm->LayerY = centreY;
            break;
        case 6:
            wm->LayerX = left, wm->LayerY = bottom;
            break;
        case 7:
            wm->LayerX = centreX, wm->LayerY = bottom;
            break;
        case 8:
            wm->LayerX = right, wm->LayerY = bottom;
            break;
        default:
            break;  // the position the new layer has
    }
    m_document.MergeAllLayers();
    m_io.Params() = sourceParams;
    m_document.SetResolution(sourceParams.DpiX, sourceParams.DpiY);
}

namespace {

using SaveFn = void (TImageIO::*)(const std::filesystem::path&);

struct Writer {
    int32_t FileType = ftNone;
    SaveFn Save = nullptr;
};

// The writers of Convert's list, in its order.
constexpr Writer kConvertWriters[] = {{ftJPEG, &TImageIO::SaveJpegFile},
                                      {ftPNG, &TImageIO::SavePngFile},
                                      {ftBMP, &TImageIO::SaveBmpFile},
                                      {ftGIF, &TImageIO::SaveGifFile},
                                      {ftTIFF, &TImageIO::SaveTiffFile}};

// The writer of a source's own type, by its upper-case extension; none for others.
Writer WriterOfExtension(const std::string& ext) {
    if (ext == ".JPG" || ext == ".JPE" || ext == ".JPEG")
        return {ftJPEG, &TImageIO::SaveJpegFile};
    if (ext == ".PNG")
        return {ftPNG, &TImageIO::SavePngFile};
    if (ext == ".BMP")
        return {ftBMP, &TImageIO::SaveBmpFile};
    if (ext == ".GIF")
        return {ftGIF, &TImageIO::SaveGifFile};
    if (ext == ".TIF")
        return {ftTIFF, &TImageIO::SaveTiffFile};
    if (ext == ".ICO")
        return {ftICO, &TImageIO::SaveIcoFile};
    if (ext == ".J2K")
        return {ftJ2K, &TImageIO::SaveJ2kFile};
    if (ext == ".JP2")
        return {ftJP2, &TImageIO::SaveJp2File};
    return {};
}

// True when every pixel is black or white.
bool BlackAndWhiteOnly(const TImageBuffer& image) {
    if (image.PixelFormat() == pf1g)
        return true;
    for (int y = 0; y < image.Height(); ++y) {
        for (int x = 0; x < image.Width(); ++x) {
            const TBGRTriple c = image.PixelAsRGB(x, y);
            const bool black = c.rgbtRed == 0 && c.rgbtGreen == 0 && c.rgbtBlue == 0;
            const bool white = c.rgbtRed == 255 && c.rgbtGreen == 255 && c.rgbtBlue == 255;
            if (!black && !white)
                return false;
        }
    }
    return true;
}

}  // namespace

void BatchProcessor::Save(const std::filesystem::path& output, const std::string& displayName) {
    const JobSettings& s = m_settings;
    Writer writer;
    if (s.Convert) {
        std::string_view extension = ConvertExtension(s.ConvertItem);
        if (extension.empty())
            throw std::runtime_error("no output format selected");
        writer = kConvertWriters[s.ConvertItem];
    } else {
        const std::string ext = UpperAscii(FileExtension(displayName));
        writer = WriterOfExtension(ext);
        // Nothing written is no success: a row of another type fails.
        if (!writer.Save)
            throw std::runtime_error("no writer for " + ext);
    }
    PrepareImage(writer.FileType);
    (m_io.*writer.Save)(output);
    CheckNotAborted("the file could not be written");
}

void BatchProcessor::PrepareImage(int32_t fileType) {
    TImageBuffer& image = m_document.CurrentBuffer();
    TImageParams& params = m_io.Params();
    // A format without the EXIF orientation shows the pixels as stored: a portrait taken
    // sideways would stay sideways. Turned upright, it looks as the source does.
    if (params.TiffOrientation != 1 && !FormatKeepsOrientation(fileType))
        TurnUpright(image, params);
    // A 1-bit source asks the writers for 1 bit, which holds black and white only (the
    // darker and lighter of two colours). An image with other colours (a two-colour
    // palette, a merged watermark, a smoothed resize) is saved with a palette instead.
    if (params.BitsPerSample == 1 && !BlackAndWhiteOnly(image))
        params.BitsPerSample = 8;
}

void BatchProcessor::ResetDocument() {
    m_io.WaitThreads(false);
    m_document.RemoveAllLayers();
    m_document.FillWithBackground();
}

}  // namespace morvane
