#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "imagedocument.h"
#include "imagingdefs.h"
#include "importer.h"
#include "ioframe.h"
#include "jobsettings.h"

namespace morvane {

// The log's three colours.
inline constexpr TColor kLogBlack = MakeColor(0, 0, 0);
inline constexpr TColor kLogGreen = MakeColor(0, 128, 0);
inline constexpr TColor kLogRed = MakeColor(255, 0, 0);

// The window states around a job (a front end shows panels and enables commands by them).
enum class JobState {
    Starting,      // StartJob passed validation: log shown, Cancel enabled
    Running,       // RunJob began: toolbar and menus disabled
    Finished,      // FinishJob ran: Advance enabled, Open folder enabled
    FolderFailed,  // the output folder could not be made: Advance enabled, menus enabled
};

enum class JobMessageKind { Warning, Error };

// The steps of one file, in order; the one that failed is reported with the failure.
// Copy is the whole work when renaming is the only task.
enum class FileStep { Load, Resize, Watermark, Save, Copy };
// "load", "resize", "watermark", "save", "copy".
std::string_view FileStepName(FileStep step);

enum class FileStatus {
    Ok,
    Error,
    Skipped,  // the output existed and the job leaves existing outputs alone
};

// One file's outcome, for a front end that reports more than the log line.
struct FileReport {
    int64_t Number = 0;  // the row's position, from 1
    std::filesystem::path Source;
    std::filesystem::path Output;  // where the result goes
    FileStatus Status = FileStatus::Ok;
    FileStep Step = FileStep::Load;  // the step that failed, for Error
    std::string Reason;              // why: the error's message or the codec's reason
    int32_t WidthBefore = 0, HeightBefore = 0;  // as stored in the file; 0 when not decoded
    int32_t WidthAfter = 0, HeightAfter = 0;    // as saved; 0 when nothing was saved
    int64_t Milliseconds = 0;
};

// What the job asks of its front end. Calls come in order: StartJob's and FinishJob's
// from the caller's thread, RunJob's from the workers that run it, one call at a time;
// the front end decides how to show them (and carries them to its UI thread when it
// has one).
class JobObserver {
  public:
    virtual ~JobObserver() = default;
    // Appends one line in `colour` to the log.
    virtual void WriteLog(const std::string& text, TColor colour) = 0;
    // The progress bar: `position` of `maximum` (rows done of all rows).
    virtual void Progress(int64_t position, int64_t maximum) = 0;
    virtual void StateChanged(JobState state) = 0;
    // A modal message: the "Warning" box of a refused command, or an error box.
    virtual void ShowMessage(JobMessageKind kind, const std::string& text) = 0;
    // After each file's log line: its outcome in full. The window has no use for it.
    virtual void FileDone(const FileReport& report) { (void)report; }
};

inline constexpr std::string_view kNoTaskWarning =
    "Select at least one task: resize, convert, rename or add watermark.";
inline constexpr std::string_view kCreateFolderError = "Unable to create directory";

enum class StartOutcome {
    Started,       // the worker is to run RunJob now
    NoTask,        // the warning was shown; nothing else happened
    FolderFailed,  // the output folder is missing and could not be made
};

// Counts of the job that ran last.
struct JobSummary {
    int64_t Succeeded = 0;
    int64_t Failed = 0;
    int64_t Skipped = 0;  // outputs that existed, with SkipExisting
    int64_t Total = 0;  // rows of the job (of its shard)
    bool Cancelled = false;
    bool FolderFailed = false;
    int PeakInFlight = 0;  // files that ran side by side at most
    // Every row got "OK" and the job was not cut short.
    bool AllOk() const {
        return !FolderFailed && !Cancelled && Failed == 0 && Succeeded + Skipped == Total;
    }
};

// How a job runs, as opposed to what it does: whatever these are, every output byte,
// every log line and every file's report is the one a single worker over the whole list
// gives.
struct RunOptions {
    // Files processed side by side, each on a worker with its own document, loader and
    // saver, record and processor; 1 runs them one after another on RunJob's thread.
    int Workers = 1;
    // Bytes of decoded images that may be in flight together; 0 takes half the physical
    // memory. A file bigger than the budget runs alone.
    uint64_t MemoryBudget = 0;
    // Only rows ShardIndex, ShardIndex + ShardCount, ... of the list (0-based), numbered
    // and counted as in the whole list: ShardCount machines given the same list and
    // settings write together exactly the files one machine would.
    int ShardIndex = 0;
    int ShardCount = 1;
};

// The number of cores (at least 1), and half the physical memory in bytes.
int DefaultWorkerCount();
uint64_t DefaultMemoryBudget();

class FileWorker;
struct JobPlan;

// The batch processor: one invisible document with its loader and saver, parameter
// record and processor per worker, reused by every file of every job for as long as
// the object lives. StartJob and FinishJob belong to the front end's thread, RunJob to
// a worker; Cancel may come from any thread while RunJob runs. One job at a time.
class BatchProcessor {
  public:
    explicit BatchProcessor(JobObserver& observer);
    ~BatchProcessor();
    BatchProcessor(const BatchProcessor&) = delete;
    BatchProcessor& operator=(const BatchProcessor&) = delete;

    // Takes effect at the next StartJob.
    void SetRunOptions(const RunOptions& options) { m_options = options; }
    const RunOptions& Options() const { return m_options; }

    // "Process Images": checks the tasks, logs them, finds or creates the output folder
    // and takes copies of the settings and rows for RunJob. The front end then resets
    // its elapsed-seconds count and runs RunJob on its worker when the result is Started.
    StartOutcome StartJob(const JobSettings& settings, std::vector<ImageEntry> rows);
    // The worker's body: every row, one log line each in list order; a failing file
    // never stops the job; no file starts once Cancel was asked for.
    void RunJob();
    // After the worker ended: the cancel line and "Done in ..." with the seconds counted.
    void FinishJob(int32_t elapsedSeconds);

    // The Cancel button: no file starts any more, and the loads and saves in progress are
    // asked to abort.
    void Cancel();
    bool CancelRequested() const { return m_cancelRequested.load(); }

    const JobSummary& Summary() const { return m_summary; }

    // Leave every output that already exists untouched and log its file "Skipped" (the
    // command-line runner's --skip-existing; the window never sets it).
    bool SkipExisting = false;
    // The first worker's (the only one of a one-worker job).
    TImageIO& IO();
    TImageDocument& Document();

  private:
    class Run;

    JobObserver& m_observer;
    RunOptions m_options;
    std::unique_ptr<JobPlan> m_plan;
    std::vector<std::unique_ptr<FileWorker>> m_workers;  // the first lives as long as this
    std::mutex m_runLock;                                // guards m_run and m_workers
    Run* m_run = nullptr;                                // the job RunJob runs

    std::atomic<bool> m_cancelRequested{false};
    JobSummary m_summary;
};

// "[" nn "] Processing " name "... OK" / "... Error" with nn at least two digits.
std::string FileLine(int64_t number, std::string_view name, bool ok);
// The same, ending in "... Skipped" for FileStatus::Skipped.
std::string FileLine(int64_t number, std::string_view name, FileStatus status);
// Where RunJob writes row `index` (from 0) of a job under `settings`: the copy's target
// when renaming is the only task, else the saved file (the converted name when Convert
// is on), in the output folder.
std::filesystem::path OutputPathFor(const JobSettings& settings, const ImageEntry& row,
                                    size_t index);
// "Done in 60 seconds." up to 60 s, "Done in 2 minutes and 5 seconds." from 61 s on.
std::string DoneMessage(int32_t seconds);
// The name of a row as written under a prefix: prefix + number + extension of `source`.
std::string NumberedName(std::string_view prefix, int64_t number,
                         const std::filesystem::path& source);
// `name` with the extension after its last "." replaced by `extension`.
std::string ReplaceExtension(std::string_view name, std::string_view extension);

// Copies `source` to `target` through a temporary file in the target's folder that is
// renamed over it, keeping the source's mode and modification time. Raises
// std::runtime_error when the target is the source itself or any step fails; the
// target is then as it was.
void CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace morvane
