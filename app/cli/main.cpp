// morvane-batch: the batch job from a terminal or a script, over the same core as the
// window. The log goes to standard output (text or JSON lines), every skipped input and
// every failed file to standard error, a live progress line to standard error when it
// is a terminal. usage.txt is the --help text and the source of the manual page.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "batchjob.h"
#include "importer.h"
#include "jobsettings.h"
#include "projectfile.h"
#include "version.h"

namespace morvane::detail {
extern const unsigned char kUsageText[];
extern const std::size_t kUsageTextSize;
}  // namespace morvane::detail

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Exit statuses: 0 when every file went through, 1 when a file failed, an input was skipped or the
// output folder could not be made, 2 for a usage error or for nothing to do; RunBatch returns 128
// plus the signal number instead when a signal stopped the job.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The usage bytes come with an explicit size, so the view needs no terminating NUL and may hold
// any byte.
std::string_view UsageText() {
    return {reinterpret_cast<const char*>(detail::kUsageText), detail::kUsageTextSize};
}

enum class LogFormat { Text, Json };

// A Path is imported as it stands, while a Project or List names a file whose lines are read later
// by InputPaths, in command-line order.
struct Input {
    enum class Kind { Path, Project, List };
    Kind Type;
    std::string Value;
};

struct Options {
    std::optional<std::string> SettingsFile;
    // Raw KEY=VALUE texts from --set, checked and applied only in MakeSettings, in the order
    // given.
    std::vector<std::string> Sets;
    std::optional<std::string> Output;
    std::vector<Input> Inputs;  // in the order given
    LogFormat Format = LogFormat::Text;
    bool DryRun = false;
    bool SkipExisting = false;
    bool Quiet = false;
    bool Help = false;
    bool Version = false;
    // Defaults to DefaultWorkerCount, the number of hardware threads or 1 when that is unknown;
    // --jobs replaces it.
    RunOptions Run{.Workers = DefaultWorkerCount()};
};

struct UsageError {
    std::string Message;
};

// A decimal number of at least 1 (and at most a million), or nothing.
std::optional<int> PositiveNumber(std::string_view text) {
    // Seven digits at most keeps the running value below 10,000,000, so the int cannot overflow
    // before the range test.
    if (text.empty() || text.size() > 7)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Zero and leading-zero forms are accepted as digits, but 0 itself fails here: "007" gives 7,
    // "0" gives nothing.
    if (value < 1 || value > 1000000)
        return std::nullopt;
    return value;
}

// Walks argv once, left to right; options and paths may be mixed, and a later --settings,
// --output, --jobs or --shard replaces an earlier one, while --set, --project, --list and paths
// accumulate.
Options ParseArguments(int argc, char** argv) {
    Options options;
    bool pathsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // A word that does not start with '-', a lone "-", or anything after "--" is a PATH; an
        // empty argument is dropped without a message.
        if (pathsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!arg.empty())
                options.Inputs.push_back({Input::Kind::Path, std::string(arg)});
            continue;
        }
        if (arg == "--") {
            pathsOnly = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.Help = true;
            continue;
        }
        struct Switch {
            std::string_view Name;
            bool Options::*Field;
        };
        // Flags without a value, set through member pointers; the names are distinct, so at most
        // one entry matches.
        static constexpr Switch kSwitches[] = {{"--version", &Options::Version},
                                               {"--dry-run", &Options::DryRun},
                                               {"--skip-existing", &Options::SkipExisting},
                                               {"--quiet", &Options::Quiet}};
        bool isSwitch = false;
        for (const Switch& s : kSwitches) {
            if (arg == s.Name) {
                options.*s.Field = true;
                isSwitch = true;
            }
        }
        if (isSwitch)
            continue;

        std::string_view name = arg, value;
        bool hasValue = false;
        // Only long options split at '=': "--jobs=4" gives name "--jobs" and value "4", while
        // "-j=4" stays whole and is reported as unknown.
        if (size_t eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name != "--settings" && name != "--set" && name != "--output" && name != "--project" &&
            name != "--list" && name != "--log-format" && name != "--jobs" && name != "--shard") {
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        }
        // The value is then the next argument, whatever it looks like: "--output --quiet" makes
        // "--quiet" the output folder.
        if (!hasValue) {
            if (i + 1 >= argc)
                throw UsageError{"option '" + std::string(name) + "' needs a value"};
            value = argv[++i];
        }
        if (name == "--settings") {
            options.SettingsFile = std::string(value);
        } else if (name == "--project" || name == "--list") {
            if (value.empty())
                throw UsageError{"option '" + std::string(name) + "' needs a file"};
            options.Inputs.push_back(
                {name == "--list" ? Input::Kind::List : Input::Kind::Project, std::string(value)});
        } else if (name == "--jobs") {
            const std::optional<int> jobs = PositiveNumber(value);
            if (!jobs)
                throw UsageError{"'--jobs " + std::string(value) + "' is not a number of 1 or more"};
            options.Run.Workers = *jobs;
        } else if (name == "--shard") {
            // Without a slash, the whole text goes to K and N stays empty, so "--shard 3" is
            // refused.
            const size_t slash = value.find('/');
            const std::optional<int> k = PositiveNumber(value.substr(0, slash));
            const std::optional<int> n = slash == std::string_view::npos
                                             ? std::nullopt
                                             : PositiveNumber(value.substr(slash + 1));
            if (!k || !n || *k > *n)
                throw UsageError{"'--shard " + std::string(value) + "' is not K/N with 1 <= K <= N"};
            // K counts from 1 on the command line and from 0 in RunOptions: "--shard 2/4" gives
            // ShardIndex 1 and ShardCount 4.
            options.Run.ShardIndex = *k - 1;
            options.Run.ShardCount = *n;
        } else if (name == "--output") {
            if (value.empty())
                throw UsageError{"option '--output' needs a folder"};
            options.Output = std::string(value);
        } else if (name == "--log-format") {
            if (value == "text")
                options.Format = LogFormat::Text;
            else if (value == "json")
                options.Format = LogFormat::Json;
            else
                throw UsageError{"--log-format takes text or json, not '" + std::string(value) +
                                 "'"};
        } else {
            // Only --set reaches here, since the allowed-name test above let nothing else through.
            options.Sets.emplace_back(value);
        }
    }
    return options;
}

// --- text for terminals and scripts ---

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte (10xxxxxx) or 0xF8 and
    // above gives 0.
    const size_t n = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    // Masks off the length marker of the lead byte: 0x7F >> 2 is 0x1F for two bytes, 0x0F for
    // three, 0x07 for four.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C3 A9 gives (0x03
    // << 6) | 0x29 = 0xE9 ≥ 0x80, so 2; C0 80 gives 0 < 0x80, so 0.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Two lower-case hex digits of the low byte: 0x1B gives "1b".
std::string Hex2(unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[(value >> 4) & 15], kDigits[value & 15]};
}

// A line for the terminal: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 become visible escapes, so a name cannot split a line or steer the terminal.
std::string Printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        // Newline and tab become backslash escapes rather than \x0a and \x09, so they stay
        // readable.
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x" + Hex2(c);
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += "\\u00" + Hex2(static_cast<unsigned char>(s[i + 1]));  // C1 controls
        } else {
            out.append(s.substr(i, n));
        }
        // An invalid byte advances by one, so the next byte is tried on its own as a sequence
        // start.
        i += n == 0 ? 1 : n;
    }
    return out;
}

// A JSON string. Bytes that are not UTF-8 become \udc80..\udcff, as in the project file.
std::string Json(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (n == 0) {
            out += "\\udc" + Hex2(c);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00" + Hex2(c);
        } else {
            out.append(s.substr(i, n));
        }
        i += n == 0 ? 1 : n;
    }
    return out + "\"";
}

// An empty text, such as a report without an output path, is written as JSON null.
std::string JsonOrNull(std::string_view s) {
    return s.empty() ? "null" : Json(s);
}

// A size the job never learnt is written as null rather than 0.
std::string JsonSize(int32_t value, bool known) {
    return known ? std::to_string(value) : "null";
}

// The path from the root, for messages a script reads: a relative one as the working
// folder makes it.
std::string FullPath(const fs::path& path) {
    std::error_code ec;
    // An empty path stays empty (JsonOrNull then prints null), and when absolute fails the path is
    // kept as given.
    const fs::path full = path.empty() ? path : fs::absolute(path, ec);
    return (ec ? path : full).string();
}

// Colour only when standard output is a terminal, NO_COLOR is unset or empty, and TERM is not
// "dumb".
bool ColoursWanted() {
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && !(noColor && *noColor) &&
           !(term && std::string_view(term) == "dumb");
}

// Tests standard error, where the progress line goes, independent of whether standard output is
// piped.
bool ProgressLineWanted() {
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

void Warn(const std::string& text) {
    std::fprintf(stderr, "morvane-batch: warning: %s\n", Printable(text).c_str());
}

// --- settings ---

JobSettings MakeSettings(const Options& options) {
    // Without --settings the default file is used, and it may be absent; a file named by
    // --settings must be a readable regular file or the run stops with a usage error.
    fs::path file = SettingsFilePath();
    if (options.SettingsFile) {
        file = *options.SettingsFile;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || access(file.c_str(), R_OK) != 0) {
            throw UsageError{"cannot read the settings file '" + *options.SettingsFile + "'"};
        }
    }
    std::error_code ec;
    if (fs::exists(file, ec)) {
        std::string errors;
        // Every issue is looked at before stopping, so all errors are reported in one message, one
        // line each, and warnings print as they come.
        for (const SettingsFileIssue& issue : CheckSettingsFile(file)) {
            if (issue.Error)
                errors += (errors.empty() ? "" : "\n") + file.string() + ": " + issue.Text;
            else
                Warn(file.string() + ": " + issue.Text);
        }
        if (!errors.empty())
            throw UsageError{errors};
    }
    JobSettings settings;
    LoadSettings(settings, file);
    // Applied after the file is loaded, so a --set overrides the file's value for its key.
    for (const std::string& set : options.Sets) {
        size_t eq = set.find('=');
        // A missing key is refused: "=5" and "5" both fail here.
        if (eq == std::string::npos || eq == 0) {
            throw UsageError{"'--set " + set + "' is not KEY=VALUE"};
        }
        std::string key = set.substr(0, eq), value = set.substr(eq + 1);
        switch (SetSettingByKey(settings, key, value)) {
            case SetSettingResult::Ok:
                break;
            case SetSettingResult::UnknownKey:
                throw UsageError{"unknown settings key '" + key + "'"};
            case SetSettingResult::BadValue:
                throw UsageError{"'" + value + "' is not a number (key " + key + ")"};
            case SetSettingResult::OutOfRange:
                throw UsageError{OutOfRangeText(key, value)};
        }
    }
    // Applied after every --set, so --output replaces whatever the file left in Output; an empty
    // result falls back to the default folder.
    if (options.Output)
        settings.Output = *options.Output;
    if (settings.Output.empty())
        settings.Output = DefaultOutputFolder();
    ApplyPreset(settings);
    return settings;
}

// --- inputs ---

// The paths of a list file: one per line, a CR before the line end dropped, empty lines
// left out. "-" is standard input.
std::vector<fs::path> ReadList(const std::string& name) {
    std::string bytes;
    try {
        // "-" reads /dev/stdin, so a list can come through a pipe; a failure on a named file keeps
        // the reader's own message.
        bytes = ReadWholeFile(name == "-" ? fs::path("/dev/stdin") : fs::path(name));
    } catch (const std::exception& error) {
        throw UsageError{name == "-" ? std::string("cannot read the list from standard input")
                                     : error.what()};
    }
    std::vector<fs::path> paths;
    size_t start = 0;
    // "a\r\n\nb" gives "a" and "b": the CR is dropped, the empty line is skipped, and a last line
    // without '\n' still counts.
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string_view line(bytes.data() + start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty())
            paths.emplace_back(line);
        start = end + 1;
    }
    return paths;
}

// Every path to import, in the order given: PATHs as they are, project files and lists
// replaced by their lines.
std::vector<fs::path> InputPaths(const Options& options) {
    std::vector<fs::path> paths;
    for (const Input& input : options.Inputs) {
        switch (input.Type) {
            case Input::Kind::Path:
                paths.emplace_back(input.Value);
                break;
            case Input::Kind::Project:
                try {
                    // Empty lines of a project file are skipped, and any read error becomes a
                    // usage error with exit status 2.
                    for (fs::path& line : ReadProjectFile(input.Value)) {
                        if (!line.empty())
                            paths.push_back(std::move(line));
                    }
                } catch (const std::exception& error) {
                    throw UsageError{error.what()};
                }
                break;
            case Input::Kind::List:
                for (fs::path& line : ReadList(input.Value))
                    paths.push_back(std::move(line));
                break;
        }
    }
    return paths;
}

// --- the job ---

std::string Clock(int64_t seconds) {
    // Minutes are not wrapped into hours: 125 seconds gives "2:05", 3725 gives "62:05".
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

const char* StatusName(FileStatus status) {
    switch (status) {
        case FileStatus::Ok:
            return "ok";
        case FileStatus::Error:
            return "error";
        case FileStatus::Skipped:
            return "skipped";
    }
    // Reached only for a value outside the three named statuses.
    return "";
}

// Shows the job in a terminal or a pipe. Called from the worker and from the main
// thread, so every write holds the lock.
class ConsoleObserver : public JobObserver {
  public:
    // The progress line is off with --quiet, and also when standard error is no terminal.
    ConsoleObserver(LogFormat format, bool quiet)
        : m_format(format),
          m_quiet(quiet),
          m_colour(ColoursWanted()),
          m_progressLine(!quiet && ProgressLineWanted()) {}

    void WriteLog(const std::string& text, TColor colour) override {
        // In JSON mode standard output holds JSON lines only, so the job's plain log is dropped
        // there; --quiet drops it too.
        if (m_format != LogFormat::Text || m_quiet)
            return;
        std::lock_guard lock(m_mutex);
        ClearProgress();
        WriteLine(Printable(text), colour);
        DrawProgress();
    }

    void FileDone(const FileReport& report) override {
        std::lock_guard lock(m_mutex);
        ClearProgress();
        // Failures go to standard error in every mode, --quiet and JSON included.
        const bool failed = report.Status == FileStatus::Error;
        const std::string source = FullPath(report.Source), output = FullPath(report.Output);
        if (failed) {
            std::fprintf(stderr, "morvane-batch: failed: %s: %s: %s\n", Printable(source).c_str(),
                         std::string(FileStepName(report.Step)).c_str(),
                         Printable(report.Reason).c_str());
        }
        // With --quiet, JSON mode still writes a line for each failed file.
        if (m_format == LogFormat::Json && (failed || !m_quiet)) {
            // A width of 0 means the step never produced an image, so both sizes of that pair are
            // null.
            const bool decoded = report.WidthBefore > 0;
            const bool written = report.WidthAfter > 0;
            std::string line = "{\"index\":" + std::to_string(report.Number);
            line += ",\"source\":" + Json(source);
            line += ",\"output\":" + JsonOrNull(output);
            line += ",\"status\":\"" + std::string(StatusName(report.Status)) + "\"";
            line += ",\"step\":" + (failed ? Json(FileStepName(report.Step)) : "null");
            line += ",\"reason\":" + (failed ? Json(report.Reason) : "null");
            line += ",\"width_before\":" + JsonSize(report.WidthBefore, decoded);
            line += ",\"height_before\":" + JsonSize(report.HeightBefore, decoded);
            line += ",\"width_after\":" + JsonSize(report.WidthAfter, written);
            line += ",\"height_after\":" + JsonSize(report.HeightAfter, written);
            line += ",\"ms\":" + std::to_string(report.Milliseconds) + "}";
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        } else if (m_format == LogFormat::Text && m_quiet && failed) {
            WriteLine(Printable(FileLine(report.Number, report.Source.filename().string(), false)),
                      kLogRed);
        }
        DrawProgress();
    }

    // Redraws the line with the new count; both numbers are kept for Tick, which draws with them
    // later.
    void Progress(int64_t position, int64_t maximum) override {
        std::lock_guard lock(m_mutex);
        m_position = position;
        m_maximum = maximum;
        ClearProgress();
        DrawProgress();
    }

    void StateChanged(JobState state) override {
        std::lock_guard lock(m_mutex);
        // Only the Running state draws the line, so Starting and Finished erase it and leave it
        // off.
        m_running = state == JobState::Running;
        ClearProgress();
        DrawProgress();
    }

    void ShowMessage(JobMessageKind kind, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        ClearProgress();
        std::fprintf(stderr, "morvane-batch: %s%s\n",
                     kind == JobMessageKind::Warning ? "" : "error: ", Printable(text).c_str());
        DrawProgress();
    }

    // Called by RunBatch after each wait of up to one second, so the elapsed time advances even
    // when no file finishes.
    void Tick(int64_t elapsedSeconds) {
        std::lock_guard lock(m_mutex);
        m_elapsed = elapsedSeconds;
        ClearProgress();
        DrawProgress();
    }

    // Erases the line for good before the final messages; later draws stay off until a state
    // change sets running again.
    void EndProgress() {
        std::lock_guard lock(m_mutex);
        ClearProgress();
        m_running = false;
    }

  private:
    // Only green and red get an escape, and the reset follows only when one was written.
    void WriteLine(const std::string& text, TColor colour) {
        const char* on = !m_colour             ? ""
                         : colour == kLogGreen ? "\033[32m"
                         : colour == kLogRed   ? "\033[31m"
                                               : "";
        std::fprintf(stdout, "%s%s%s\n", on, text.c_str(), *on ? "\033[0m" : "");
        std::fflush(stdout);
    }
    // "\r\033[K" returns to the start of the line and erases it, so a log line does not land after
    // the progress text.
    void ClearProgress() {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
        m_shown = false;
    }
    // The line ends without a newline, so the next ClearProgress can erase it in place.
    void DrawProgress() {
        if (!m_progressLine || !m_running)
            return;
        std::fprintf(stderr, "%lld of %lld files, %s elapsed", static_cast<long long>(m_position),
                     static_cast<long long>(m_maximum), Clock(m_elapsed).c_str());
        std::fflush(stderr);
        m_shown = true;
    }

    // The batchjob's Finish calls this observer from worker threads, while Tick and EndProgress
    // come from the main thread.
    std::mutex m_mutex;
    const LogFormat m_format;
    const bool m_quiet;
    const bool m_colour;
    const bool m_progressLine;
    bool m_running = false;
    // Whether a progress line is on the screen now, so ClearProgress writes nothing when there is
    // nothing to erase.
    bool m_shown = false;
    int64_t m_position = 0, m_maximum = 0, m_elapsed = 0;
};

// The job's outcome as an exit status; a signal that stopped it gives 128 + its number.
int RunBatch(const JobSettings& settings, std::vector<ImageEntry> rows, const Options& options) {
    ConsoleObserver console(options.Format, options.Quiet);
    BatchProcessor job(console);
    job.SkipExisting = options.SkipExisting;
    job.SetRunOptions(options.Run);

    // Signals are taken by the main thread alone, through sigtimedwait: SIGINT and
    // SIGTERM cancel, SIGUSR1 is the worker saying it is done.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Blocked before the worker thread exists, so that thread and any it starts inherit the mask;
    // these signals then stay pending for sigtimedwait instead of ending the process or running a
    // handler.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string folder = settings.Output;
    // NoTask maps to the usage status; the observer has already printed the warning.
    switch (job.StartJob(settings, std::move(rows))) {
        case StartOutcome::NoTask:
            return kExitUsage;
        case StartOutcome::FolderFailed:
            std::fprintf(stderr, "morvane-batch: cannot create the output folder '%s'\n",
                         Printable(folder).c_str());
            return kExitFailed;
        case StartOutcome::Started:
            break;
    }

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
            .count();
    };
    const pthread_t mainThread = pthread_self();
    std::atomic<bool> done{false};
    // The worker runs the whole job; SIGUSR1 wakes the main thread at once instead of after its
    // one-second timeout.
    std::thread worker([&] {
        job.RunJob();
        done.store(true);
        pthread_kill(mainThread, SIGUSR1);
    });

    int stoppedBy = 0;
    // done is set before the signal is sent, so a wake-up that finds it false is a timeout or a
    // cancel request.
    while (!done.load()) {
        timespec wait{1, 0};
        int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            // A second SIGINT or SIGTERM ends the process at once, without joining the worker or
            // running destructors: pressing Ctrl+C twice exits with 130.
            if (stoppedBy != 0) {
                console.EndProgress();
                std::_Exit(128 + sig);
            }
            stoppedBy = sig;
            // The first signal only asks the job to stop; the loop keeps waiting until the worker
            // returns.
            job.Cancel();
        }
        console.Tick(elapsed());
    }
    worker.join();
    console.EndProgress();
    // Called after the join, so the cancel and "Done" lines follow every file's line; the elapsed
    // time is the same count Tick showed.
    job.FinishJob(int32_t(elapsed()));
    // A cancelled run reports 128 plus the signal, e.g. 143 for SIGTERM, whatever the files'
    // outcome.
    if (stoppedBy != 0)
        return 128 + stoppedBy;
    return job.Summary().AllOk() ? kExitOk : kExitFailed;
}

// --dry-run: what the job would write, and nothing written.
void PrintPlan(const JobSettings& settings, const std::vector<ImageEntry>& rows,
               const Options& options) {
    // Output paths are made for every row, not only this shard's, so row numbers match a real run
    // and clashes with other shards' rows are found.
    std::vector<fs::path> outputs;
    std::map<std::string, std::vector<size_t>> byOutput;
    for (size_t i = 0; i < rows.size(); ++i) {
        outputs.push_back(OutputPathFor(settings, rows[i], i));
        // Rows are grouped by the lexically normal output path, so "out/a.jpg" and "out/./a.jpg"
        // count as one file.
        byOutput[outputs.back().lexically_normal().string()].push_back(i);
    }
    const bool colour = ColoursWanted();
    const size_t step = size_t(options.Run.ShardCount);
    // Visits the same rows RunJob puts in a shard's order: ShardIndex, then every ShardCount-th
    // row.
    for (size_t i = size_t(options.Run.ShardIndex); i < rows.size(); i += step) {
        const fs::path& source = rows[i].FullPath;
        const fs::path& output = outputs[i];
        std::error_code ec;
        const bool exists = fs::exists(output, ec);
        // An existing output is compared by file identity; otherwise the resolved paths are
        // compared.
        const bool replacesSource =
            (exists && fs::equivalent(source, output, ec)) ||
            fs::weakly_canonical(source, ec) == fs::weakly_canonical(output, ec);
        // The other rows with this output, numbered from 1: if rows 2 and 5 share one, row 2 lists
        // 5 and row 5 lists 2.
        std::vector<size_t> same;
        for (size_t j : byOutput[output.lexically_normal().string()]) {
            if (j != i)
                same.push_back(j + 1);
        }
        if (options.Format == LogFormat::Json) {
            std::string line = "{\"index\":" + std::to_string(i + 1);
            line += ",\"source\":" + Json(FullPath(source));
            line += ",\"output\":" + Json(FullPath(output));
            line += std::string(",\"exists\":") + (exists ? "true" : "false");
            line += std::string(",\"replaces_source\":") + (replacesSource ? "true" : "false");
            line += ",\"same_output_as\":[";
            for (size_t k = 0; k < same.size(); ++k)
                line += (k ? "," : "") + std::to_string(same[k]);
            line += "]}";
            std::printf("%s\n", line.c_str());
            continue;
        }
        // A note about replacing the source outranks the note about an existing file, so at most
        // one of them appears.
        std::vector<std::string> notes;
        if (replacesSource)
            notes.push_back("replaces its source");
        else if (exists)
            notes.push_back(options.SkipExisting ? "exists, skipped" : "replaces an existing file");
        if (!same.empty()) {
            std::string text = "same output as";
            for (size_t k = 0; k < same.size(); ++k) {
                char number[24];
                // Each number gets at least two digits, like the log lines: " [05]", then ",
                // [07]".
                std::snprintf(number, sizeof number, "%s[%02zu]", k ? ", " : " ", same[k]);
                text += number;
            }
            notes.push_back(text);
        }
        char number[24];
        std::snprintf(number, sizeof number, "[%02zu] ", i + 1);
        std::string line =
            number + Printable(FullPath(source)) + " -> " + Printable(FullPath(output));
        for (size_t k = 0; k < notes.size(); ++k)
            line += (k ? "; " : " (") + notes[k];
        if (!notes.empty())
            line += ")";
        // Red marks every line with notes except one whose only note is an existing file that
        // --skip-existing leaves alone.
        const bool warn = !notes.empty() &&
                          !(notes.size() == 1 && options.SkipExisting && exists && !replacesSource);
        std::printf("%s%s%s\n", colour && warn ? "\033[31m" : "", line.c_str(),
                    colour && warn ? "\033[0m" : "");
    }
}

int Main(int argc, char** argv) {
    try {
        Options options = ParseArguments(argc, argv);
        // Help and version are checked before inputs, so "--help" needs no PATH; a bad option
        // given alongside still stops the parse first.
        if (options.Help) {
            std::fwrite(UsageText().data(), 1, UsageText().size(), stdout);
            return kExitOk;
        }
        if (options.Version) {
            std::printf("morvane-batch %s\n", kProductVersion);
            return kExitOk;
        }
        if (options.Inputs.empty())
            throw UsageError{"no PATH given"};
        // Settings are built, and any settings error reported, before inputs are read, so a bad
        // --set fails even with an unreadable list.
        JobSettings settings = MakeSettings(options);
        if (!settings.Resize && !settings.Convert && !settings.Rename && !settings.Watermark)
            throw UsageError{std::string(kNoTaskWarning)};

        std::vector<SkippedPath> skipped;
        // The rows' size column is the window's; the runner does not read image headers
        // for it.
        std::vector<ImageEntry> rows = ImportPaths(InputPaths(options), {}, &skipped);
        for (const SkippedPath& skip : skipped) {
            std::fprintf(stderr, "morvane-batch: skipped: %s: %s\n",
                         Printable(skip.Path.string()).c_str(),
                         std::string(SkipReasonText(skip.Reason)).c_str());
        }
        // When every input was skipped or none held an image, nothing runs and the exit status is
        // 2.
        if (rows.empty()) {
            std::fputs("morvane-batch: no image file in the inputs; nothing was written\n", stderr);
            return kExitUsage;
        }
        int status = kExitOk;
        if (options.DryRun)
            PrintPlan(settings, rows, options);
        else
            status = RunBatch(settings, std::move(rows), options);
        // Skipped inputs turn an otherwise successful run or dry run into exit status 1; a worse
        // status is kept.
        return status == kExitOk && !skipped.empty() ? kExitFailed : status;
    } catch (const UsageError& error) {
        std::fprintf(stderr,
                     "morvane-batch: %s\nTry 'morvane-batch --help' for more information.\n",
                     Printable(error.Message).c_str());
        return kExitUsage;
    }
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    return morvane::Main(argc, argv);
}
