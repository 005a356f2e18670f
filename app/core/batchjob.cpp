#include "batchjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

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

    // In the kernel (no trip through user space; a reflink where the file system shares
    // blocks); where it cannot (an old kernel across file systems, a special file) the
    // copy goes on by reads and writes from where it stopped.
    bool copied = false;
    for (;;) {
        const ssize_t n =
            copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            copied = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
            break;
        fail("Cannot write \"" + target.string() + "\"", errno);
    }
    std::vector<char> buffer(copied ? 0 : size_t(1) << 20);
    while (!copied) {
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

// --- what every worker reads ---

// The save operation of a row's output and its format.
struct RowWriter {
    int32_t FileType = ftNone;
    void (TImageIO::*Save)(const std::filesystem::path&) = nullptr;
};

namespace {

// The writers of Convert's list, in its order.
constexpr RowWriter kConvertWriters[] = {{ftJPEG, &TImageIO::SaveJpegFile},
                                         {ftPNG, &TImageIO::SavePngFile},
                                         {ftBMP, &TImageIO::SaveBmpFile},
                                         {ftGIF, &TImageIO::SaveGifFile},
                                         {ftTIFF, &TImageIO::SaveTiffFile}};

// The writer of a source's own type, by its upper-case extension; none for others.
RowWriter WriterOfExtension(const std::string& ext) {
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

// Where one row's file goes and which writer makes it.
struct RowOutput {
    std::filesystem::path Path;  // OutputPathFor's, also when nothing can be written there
    RowWriter Write;             // none for a rename-only copy, or when nothing is written
    std::string Unwritable;      // why the save fails, when it cannot succeed
    bool Writes = false;         // the row may make a file at Path
};

// The job as StartJob fixed it: every worker reads it, none changes it.
struct JobPlan {
    JobSettings Settings;
    std::vector<ImageEntry> Rows;
    bool SkipExisting = false;
    TResampleFilter Filter = rfFastLinear;
    uint8_t Dct = 0, PngFilter = 0, BmpCompression = 0, TiffCompression = 0;
    std::vector<RowOutput> Outputs;  // per row
    // Per row: the earlier rows it must wait for (one reads or writes what the other
    // writes), and whether its output is left to a later row (a save made and dropped).
    std::vector<std::vector<size_t>> WaitFor;
    std::vector<bool> Superseded;

    bool RenameOnly() const {
        const JobSettings& s = Settings;
        return s.Rename && !s.Resize && !s.Convert && !s.Watermark;
    }
    RowOutput OutputOf(size_t index) const;
};

RowOutput JobPlan::OutputOf(size_t index) const {
    const ImageEntry& row = Rows[index];
    RowOutput out;
    out.Path = OutputPathFor(Settings, row, index);
    if (RenameOnly()) {
        out.Writes = true;
        return out;
    }
    if (Settings.Convert) {
        if (!ConvertExtension(Settings.ConvertItem).empty())
            out.Write = kConvertWriters[Settings.ConvertItem];
        else
            out.Unwritable = "no output format selected";
    } else {
        const std::string ext = UpperAscii(FileExtension(row.DisplayName));
        out.Write = WriterOfExtension(ext);
        // Nothing written is no success: a row of another type fails.
        if (!out.Write.Save)
            out.Unwritable = "no writer for " + ext;
    }
    out.Writes = out.Write.Save != nullptr;
    return out;
}

namespace {

// The same file, however named.
std::string FileKey(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonical.string();
}

// The order of a one-worker run, kept by rows that run side by side: a row waits for
// every earlier row that writes what it reads or writes, or reads what it writes. With
// `supersede`, when several rows write one file that no row reads afterwards, only the
// last one writes it (the others save into a scratch file that is dropped), so the
// later row wins wherever and whenever it runs, on another worker or another machine;
// when it fails, its worker makes the file of the last earlier row that succeeds
// (Run::Fallback).
void PlanOrder(JobPlan& plan, bool supersede) {
    const size_t n = plan.Rows.size();
    plan.Outputs.resize(n);
    plan.WaitFor.assign(n, {});
    plan.Superseded.assign(n, false);
    std::vector<std::string> sources(n), targets(n);
    std::unordered_map<std::string, std::vector<size_t>> readers, writers;
    std::vector<bool> readAfter(n, false);
    for (size_t i = 0; i < n; ++i) {
        plan.Outputs[i] = plan.OutputOf(i);
        sources[i] = FileKey(plan.Rows[i].FullPath);
        for (size_t w : writers[sources[i]])
            readAfter[w] = true;
        readers[sources[i]].push_back(i);
        if (plan.Outputs[i].Writes) {
            targets[i] = FileKey(plan.Outputs[i].Path);
            writers[targets[i]].push_back(i);
        }
    }
    for (size_t i = 0; supersede && i < n; ++i) {
        if (!targets[i].empty() && writers[targets[i]].back() != i && !readAfter[i])
            plan.Superseded[i] = true;
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t>& wait = plan.WaitFor[i];
        for (size_t w : writers[sources[i]]) {
            if (w < i && !plan.Superseded[w])
                wait.push_back(w);
        }
        if (targets[i].empty() || plan.Superseded[i])
            continue;
        for (size_t r : readers[targets[i]]) {
            if (r < i)
                wait.push_back(r);
        }
        for (size_t w : writers[targets[i]]) {
            if (w < i && !plan.Superseded[w])
                wait.push_back(w);
        }
    }
}

}  // namespace

// --- one file ---

// A document with its loader and saver, record and processor, and the steps of one
// file on them. Used by one thread at a time.
class FileWorker {
  public:
    explicit FileWorker(const std::atomic<bool>& cancelRequested)
        : m_cancelRequested(cancelRequested) {
        IO.AttachedDocument(&Document);
        m_background = Document.Background;
        // The job never undoes a resample; an undo copy per file would only cost a copy
        // of every image.
        Document.Proc().AutoUndo = false;
    }

    // Row `index` from start to end: never raises; a failure is in the report. With
    // `commit` false the output is made in a scratch file of the output folder and
    // dropped; the report is the one of the real output.
    FileReport Run(const JobPlan& plan, size_t index, bool commit);
    // The bytes the row's decoded image takes, from its header or, failing that, from
    // the file's size.
    uint64_t DecodedBytes(const JobPlan& plan, size_t index);

    TImageDocument Document;
    TImageIO IO;

  private:
    // The row's steps; raises on failure, with report.Step at the failing step.
    void Process(const JobPlan& plan, size_t index, bool commit, FileReport& report);
    // Raises when the load or save just done ended with Aborting, with the reason.
    void CheckNotAborted(std::string_view fallback) const;
    void SetWriteOptions(const JobPlan& plan);
    void ResizeImage(const JobPlan& plan);
    void AddWatermark(const JobPlan& plan);
    // What the target format needs of the image beyond the writer's own conversions.
    void PrepareImage(int32_t fileType);
    void ResetDocument();

    const std::atomic<bool>& m_cancelRequested;
    TColor m_background;  // the document's own, restored before every file
    TImageIO m_probe;     // reads headers for DecodedBytes
};

namespace {

// A file beside `target` that no row writes, removed when the object goes.
class ScratchFile {
  public:
    ScratchFile(const std::filesystem::path& target, size_t index)
        : m_path(target.parent_path() /
                 ("." + target.filename().string() + "." + std::to_string(index) + ".unused")) {}
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

}  // namespace

FileReport FileWorker::Run(const JobPlan& plan, size_t index, bool commit) {
    FileReport report;
    report.Number = int64_t(index) + 1;
    report.Source = plan.Rows[index].FullPath;
    report.Output = plan.Outputs[index].Path;
    const auto start = std::chrono::steady_clock::now();
    try {
        Process(plan, index, commit, report);
    } catch (const std::exception& error) {
        report.Status = FileStatus::Error;
        report.Reason = error.what();
        // A writer that raises a fixed text ("Error on creating PNG") may have said more
        // through the frame.
        const std::string& more = IO.AbortReason();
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

void FileWorker::CheckNotAborted(std::string_view fallback) const {
    if (!IO.Aborting.load())
        return;
    if (m_cancelRequested.load())
        throw std::runtime_error("cancelled");
    const std::string& reason = IO.AbortReason();
    throw std::runtime_error(reason.empty() ? std::string(fallback) : reason);
}

void FileWorker::Process(const JobPlan& plan, size_t index, bool commit, FileReport& report) {
    const JobSettings& s = plan.Settings;
    const std::filesystem::path& source = plan.Rows[index].FullPath;
    const RowOutput& output = plan.Outputs[index];
    if (plan.SkipExisting) {
        std::error_code ec;
        if (std::filesystem::symlink_status(output.Path, ec).type() !=
            std::filesystem::file_type::not_found) {
            report.Status = FileStatus::Skipped;
            return;
        }
    }
    std::optional<ScratchFile> scratch;
    if (!commit && output.Writes)
        scratch.emplace(output.Path, index);
    const std::filesystem::path& target = scratch ? scratch->Path() : output.Path;

    if (plan.RenameOnly()) {
        report.Step = FileStep::Copy;
        std::error_code ec;
        if (scratch && std::filesystem::equivalent(source, output.Path, ec))
            throw std::runtime_error("Cannot copy \"" + source.string() + "\" onto itself");
        CopyFileReplacing(source, target);
        return;
    }

    // Whatever happens below, the next file finds a document with one layer.
    struct Reset {
        FileWorker& worker;
        ~Reset() {
            try {
                worker.ResetDocument();
            } catch (...) {
            }
        }
    } reset{*this};

    // Each file starts from the defaults: nothing that an earlier file (or its watermark)
    // left in the record, or in the background a PNG's background chunk sets, reaches
    // this file's output. The write options of UseOriginal are then the defaults plus
    // what this file's own load sets.
    TImageParams& params = IO.Params();
    params.SetDefaultParams();
    Document.Background = m_background;
    if (s.Resize) {
        params.Width = s.TargetWidth;
        params.Height = s.TargetHeight;
        params.JpegScale = 0;  // automatic: the smallest scale that still covers the target
    } else {
        params.JpegScale = 1;
    }
    report.Step = FileStep::Load;
    IO.LoadFile(source);
    CheckNotAborted("the file could not be read");
    report.WidthBefore = params.OriginalWidth;
    report.HeightBefore = params.OriginalHeight;

    if (!s.UseOriginal)
        SetWriteOptions(plan);
    report.Step = FileStep::Resize;
    if (s.Resize)
        ResizeImage(plan);
    report.Step = FileStep::Watermark;
    if (s.Watermark)
        AddWatermark(plan);

    report.Step = FileStep::Save;
    if (!output.Write.Save)
        throw std::runtime_error(output.Unwritable);
    PrepareImage(output.Write.FileType);
    (IO.*output.Write.Save)(target);
    CheckNotAborted("the file could not be written");
    report.WidthAfter = Document.LayerWidth(0);
    report.HeightAfter = Document.LayerHeight(0);
}

uint64_t FileWorker::DecodedBytes(const JobPlan& plan, size_t index) {
    const std::filesystem::path& source = plan.Rows[index].FullPath;
    if (plan.RenameOnly())
        return 0;
    try {
        m_probe.ReadFileParams(source);
        const TImageParams& p = m_probe.Params();
        if (!m_probe.Aborting.load() && p.OriginalWidth > 0 && p.OriginalHeight > 0) {
            // Colour and alpha, as the job holds every image.
            return uint64_t(p.OriginalWidth) * uint64_t(p.OriginalHeight) * 4;
        }
    } catch (...) {
        // Unreadable now: the row's own load says why, with the file's size as its share.
    }
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(source, ec);
    return ec ? 0 : uint64_t(size);
}

void FileWorker::SetWriteOptions(const JobPlan& plan) {
    const JobSettings& s = plan.Settings;
    TImageParams& p = IO.Params();
    p.JpegQuality = s.JPEGQuality;
    p.JpegProgressive = s.Progressive;
    p.JpegSmoothing = s.Smooth;
    p.JpegOptimalHuffman = s.Huffman;
    p.JpegDctMethod = plan.Dct;
    p.TiffCompression = plan.TiffCompression;
    if (s.ColorSpace > 0)
        p.JpegColorSpace = JpegColorSpaceAt(s.ColorSpace, p.JpegColorSpace);
    p.PngInterlaced = s.Interlaced;
    p.PngFilter = plan.PngFilter;
    p.PngCompression = s.Compression;
    p.BmpCompression = plan.BmpCompression;
    p.GifInterlaced = s.GIFInterlaced;
}

void FileWorker::ResizeImage(const JobPlan& plan) {
    const JobSettings& s = plan.Settings;
    const TImageParams& p = IO.Params();
    const int32_t w = p.OriginalWidth, h = p.OriginalHeight;
    const int32_t tw = s.TargetWidth, th = s.TargetHeight;
    if (!(w > tw || h > th))
        return;
    // The side to fit follows the orientation alone: a 600 x 500 image with a 640 x 480
    // target becomes 640 wide.
    TImageProcessor& proc = Document.Proc();
    if (!s.Proportions) {
        proc.Resample(tw, th, plan.Filter);
    } else if (w >= h) {
        proc.Resample(tw, -1, plan.Filter);
    } else {
        proc.Resample(-1, th, plan.Filter);
    }
}

void FileWorker::AddWatermark(const JobPlan& plan) {
    const JobSettings& s = plan.Settings;
    std::error_code ec;
    const std::filesystem::path mark(s.WatermarkPath);
    if (s.WatermarkPath.empty() || !std::filesystem::is_regular_file(mark, ec))
        return;

    // The mark goes where the user sees it: on the picture as it is shown, not as the
    // camera stored it. The EXIF orientation written with it becomes 1.
    TurnUpright(Document.CurrentBuffer(), IO.Params());

    const int layer = Document.AddLayer(/*blank=*/false);
    // The save reads what the source's load left in the record (sample layout, palette,
    // write options, markers, metadata); the watermark's load overwrites all of that, so
    // it is put back once the layers are merged.
    const TImageParams sourceParams = IO.Params();
    const TColor background = Document.Background;
    IO.LoadFile(mark);  // into the new current layer, with the load hints as they stand
    Document.Background = background;  // a PNG mark's background chunk sets it
    CheckNotAborted("the watermark could not be read");

    TImageLayer* wm = Document.LayerAt(layer);
    wm->LayerOpacity = s.Opacity;
    const int32_t w0 = Document.LayerWidth(0), h0 = Document.LayerHeight(0);
    const int32_t w1 = Document.LayerWidth(layer), h1 = Document.LayerHeight(layer);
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
    Document.MergeAllLayers();
    IO.Params() = sourceParams;
    Document.SetResolution(sourceParams.DpiX, sourceParams.DpiY);
}

void FileWorker::PrepareImage(int32_t fileType) {
    TImageBuffer& image = Document.CurrentBuffer();
    TImageParams& params = IO.Params();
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

// The next file finds one layer with default settings. Its pixels are never read (the
// next load replaces them), so they are not blanked: a merge or a file without a
// watermark leaves one layer already, with its settings reset by the merge or never
// changed; only a watermark step cut short leaves a second layer to remove.
void FileWorker::ResetDocument() {
    IO.WaitThreads(false);
    if (Document.LayerCount() > 1)
        Document.RemoveAllLayers();
}

// --- the job ---

int DefaultWorkerCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? int(cores) : 1;
}

uint64_t DefaultMemoryBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return uint64_t(1) << 30;
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

// One run of RunJob: the rows of the job (or of its shard) in list order, started in
// that order by the workers as the memory budget allows, and their log lines released
// in that order, each once every earlier one is out.
class BatchProcessor::Run {
  public:
    Run(BatchProcessor& job, std::vector<size_t> order, uint64_t budget, bool parallel)
        : m_job(job),
          m_order(std::move(order)),
          m_rows(m_order.size()),
          m_budget(budget),
          m_parallel(parallel) {
        for (size_t pos = 0; pos < m_order.size(); ++pos)
            m_position[m_order[pos]] = pos;
    }

    // A worker's loop: takes the next row in order until none is left or Cancel came.
    void Work(FileWorker& worker) {
        const JobPlan& plan = *m_job.m_plan;
        for (;;) {
            size_t pos;
            {
                std::lock_guard lock(m_lock);
                if (m_nextClaim == m_order.size() || m_job.m_cancelRequested.load())
                    return;
                pos = m_nextClaim++;
            }
            const size_t index = m_order[pos];
            // One worker needs no budget: it never holds two images.
            const uint64_t bytes = m_parallel ? worker.DecodedBytes(plan, index) : 0;
            if (!Start(pos, index, bytes))
                return;
            FileReport report = worker.Run(plan, index, !plan.Superseded[index]);
            // The last writer of a file failed: the file is the one of the last earlier
            // writer that succeeds, as one worker leaves it.
            if (report.Status == FileStatus::Error && HasEarlierWriters(plan, index))
                Fallback(worker, plan, index);
            Finish(pos, std::move(report), bytes);
        }
    }

    void Wake() {
        std::lock_guard lock(m_lock);
        m_changed.notify_all();
    }

  private:
    struct RowState {
        bool Done = false;
        FileReport Report;
    };

    // Waits for the row's turn, room in the budget (a row alone always has room) and the
    // rows it depends on; false when Cancel came first.
    bool Start(size_t pos, size_t index, uint64_t bytes) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] {
            return m_job.m_cancelRequested.load() ||
                   (m_nextStart == pos && (m_inFlight == 0 || m_bytesInFlight + bytes <= m_budget));
        });
        if (m_job.m_cancelRequested.load()) {
            m_changed.notify_all();
            return false;
        }
        ++m_nextStart;
        ++m_inFlight;
        m_bytesInFlight += bytes;
        m_job.m_summary.PeakInFlight = std::max(m_job.m_summary.PeakInFlight, m_inFlight);
        m_changed.notify_all();
        const std::vector<size_t>& waitFor = m_job.m_plan->WaitFor[index];
        m_changed.wait(lock, [&] {
            for (size_t row : waitFor) {
                const auto it = m_position.find(row);
                if (it != m_position.end() && !m_rows[it->second].Done)
                    return false;
            }
            return true;
        });
        return true;
    }

    // Releases the log lines and reports that are due, and the progress. The observer is
    // called outside the state's lock (it may call Cancel), under a lock of its own taken
    // first, so that what one worker releases goes out before what the next releases.
    void Finish(size_t pos, FileReport report, uint64_t bytes) {
        std::lock_guard reporting(m_reportLock);
        std::vector<size_t> due;
        size_t finished;
        {
            std::lock_guard lock(m_lock);
            --m_inFlight;
            m_bytesInFlight -= bytes;
            const FileStatus status = report.Status;
            m_rows[pos] = {true, std::move(report)};
            finished = ++m_finished;
            JobSummary& summary = m_job.m_summary;
            (status == FileStatus::Ok      ? summary.Succeeded
             : status == FileStatus::Error ? summary.Failed
                                           : summary.Skipped)++;
            for (; m_released < m_rows.size() && m_rows[m_released].Done; ++m_released)
                due.push_back(m_released);
            m_changed.notify_all();
        }
        const JobPlan& plan = *m_job.m_plan;
        for (size_t released : due) {
            const size_t index = m_order[released];
            // Written once, before its release; no one writes it afterwards.
            const FileReport& done = m_rows[released].Report;
            const FileStatus status = done.Status;
            m_job.m_observer.WriteLog(
                FileLine(int64_t(index) + 1, plan.Rows[index].DisplayName, status),
                status == FileStatus::Ok      ? kLogGreen
                : status == FileStatus::Error ? kLogRed
                                              : kLogBlack);
            m_job.m_observer.FileDone(done);
        }
        m_job.m_observer.Progress(int64_t(finished), int64_t(m_rows.size()));
    }

    static bool HasEarlierWriters(const JobPlan& plan, size_t index) {
        if (plan.Superseded[index] || !plan.Outputs[index].Writes)
            return false;
        const std::string key = FileKey(plan.Outputs[index].Path);
        for (size_t row = 0; row < index; ++row) {
            if (plan.Superseded[row] && FileKey(plan.Outputs[row].Path) == key)
                return true;
        }
        return false;
    }

    // Makes the file of the last earlier row of the same output that succeeds, without
    // a log line of its own (that row has, or gets, its line where it runs).
    static void Fallback(FileWorker& worker, const JobPlan& plan, size_t index) {
        const std::string key = FileKey(plan.Outputs[index].Path);
        for (size_t row = index; row-- > 0;) {
            if (!plan.Outputs[row].Writes || FileKey(plan.Outputs[row].Path) != key)
                continue;
            if (worker.Run(plan, row, true).Status == FileStatus::Ok)
                return;
        }
    }

    BatchProcessor& m_job;
    std::vector<size_t> m_order;                    // row indexes, in list order
    std::unordered_map<size_t, size_t> m_position;  // row index -> position in m_order
    std::vector<RowState> m_rows;                   // by position
    const uint64_t m_budget;
    const bool m_parallel;

    std::mutex m_lock, m_reportLock;
    std::condition_variable m_changed;
    size_t m_nextClaim = 0, m_nextStart = 0, m_released = 0, m_finished = 0;
    int m_inFlight = 0;
    uint64_t m_bytesInFlight = 0;
};

BatchProcessor::BatchProcessor(JobObserver& observer) : m_observer(observer) {
#if defined(__GLIBC__)
    // Every file allocates and frees buffers of the same few sizes (the decoded image, the
    // resampling work image, the result). By default the allocator hands such blocks back
    // to the system and the next file faults every page in again, zero-filled; kept in the
    // heap they are reused. The peak stays that of the largest file.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    m_workers.push_back(std::make_unique<FileWorker>(m_cancelRequested));
}

BatchProcessor::~BatchProcessor() = default;

TImageIO& BatchProcessor::IO() {
    return m_workers.front()->IO;
}

TImageDocument& BatchProcessor::Document() {
    return m_workers.front()->Document;
}

StartOutcome BatchProcessor::StartJob(const JobSettings& settings, std::vector<ImageEntry> rows) {
    if (!settings.Resize && !settings.Convert && !settings.Rename && !settings.Watermark) {
        m_observer.ShowMessage(JobMessageKind::Warning, std::string(kNoTaskWarning));
        return StartOutcome::NoTask;
    }
    auto plan = std::make_unique<JobPlan>();
    plan->Settings = settings;
    plan->Rows = std::move(rows);
    const JobSettings& s = plan->Settings;
    m_summary = JobSummary{};
    const int64_t shardCount = std::max(m_options.ShardCount, 1);
    const int64_t shard = std::clamp<int64_t>(m_options.ShardIndex, 0, shardCount - 1);
    const int64_t all = int64_t(plan->Rows.size());
    m_summary.Total = all > shard ? (all - shard + shardCount - 1) / shardCount : 0;

    m_observer.StateChanged(JobState::Starting);
    m_observer.Progress(0, m_summary.Total);
    m_observer.WriteLog("Tasks:", kLogBlack);
    if (s.Resize)
        m_observer.WriteLog(" - Resize images", kLogBlack);
    if (s.Convert && !ConvertFormatName(s.ConvertItem).empty()) {
        m_observer.WriteLog(" - Convert to " + std::string(ConvertFormatName(s.ConvertItem)),
                            kLogBlack);
    }
    if (s.Rename)
        m_observer.WriteLog(" - Rename images", kLogBlack);

    plan->Filter = ResampleFilterAt(s.ResizeFilter);
    plan->Dct = DctMethodAt(s.DCT);
    plan->PngFilter = PngFilterAt(s.PNGFilter);
    plan->BmpCompression = BmpCompressionOf(s.RLE);
    plan->TiffCompression = TiffCompressionAt(s.TIFFCompression);
    m_plan = std::move(plan);

    const std::string& folder = s.Output;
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
    JobPlan& plan = *m_plan;
    plan.SkipExisting = SkipExisting;
    m_observer.WriteLog("Process started...", kLogBlack);
    m_cancelRequested.store(false);

    const size_t shardCount = size_t(std::max(m_options.ShardCount, 1));
    const size_t shard = size_t(std::clamp(m_options.ShardIndex, 0, int(shardCount) - 1));
    std::vector<size_t> order;
    for (size_t i = shard; i < plan.Rows.size(); i += shardCount)
        order.push_back(i);
    m_observer.Progress(0, int64_t(order.size()));

    const size_t workers = std::clamp<size_t>(size_t(std::max(m_options.Workers, 1)), 1,
                                              std::max<size_t>(order.size(), 1));
    // One worker over the whole list writes every row's file in turn. Elsewhere a later
    // row writing the same file must win whenever it runs; except where the first file
    // made keeps the later rows from writing (SkipExisting): those wait their turn.
    PlanOrder(plan, !plan.SkipExisting && (workers > 1 || shardCount > 1));
    const uint64_t budget = m_options.MemoryBudget ? m_options.MemoryBudget : DefaultMemoryBudget();
    Run run(*this, std::move(order), budget, workers > 1);
    {
        std::lock_guard lock(m_runLock);
        while (m_workers.size() < workers)
            m_workers.push_back(std::make_unique<FileWorker>(m_cancelRequested));
        m_run = &run;
    }
    std::vector<std::thread> threads;
    try {
        for (size_t w = 1; w < workers; ++w)
            threads.emplace_back([&run, worker = m_workers[w].get()] { run.Work(*worker); });
    } catch (const std::system_error&) {
        // No thread to be had: the workers that started (at least this one) do the job.
    }
    run.Work(*m_workers.front());
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard lock(m_runLock);
    m_run = nullptr;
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
    std::lock_guard lock(m_runLock);
    for (const std::unique_ptr<FileWorker>& worker : m_workers)
        worker->IO.Aborting.store(true);
    if (m_run)
        m_run->Wake();
}

}  // namespace morvane
