// Faults injected into saving and into the job: writes that fail part-way, a file size
// limit enforced by the kernel, the job killed at random moments while it replaces its
// own sources, folders it may not write, sources that go away. Whatever happens, a
// target is either its old bytes or a complete new file, and a failing file is logged
// as "... Error" while the job goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batchjob.h"
#include "importer.h"
#include "ioframe.h"
#include "jobsettings.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteBytes;

// A memory stream whose writes stop after `limit` bytes: the rest of a write is refused
// (a short count) or, with `raise`, the write raises as a failing disk does.
class FailingStream : public TMemoryStream {
  public:
    FailingStream(size_t limit, bool raise) : m_limit(limit), m_raise(raise) {}
    size_t Write(const void* buffer, size_t count) override {
        const size_t room = m_written < m_limit ? m_limit - m_written : 0;
        const size_t n = std::min(count, room);
        if (n < count && m_raise)
            throw EStreamError("Stream write error. No space left on device");
        const size_t done = TMemoryStream::Write(buffer, n);
        m_written += done;
        return done;
    }

  private:
    size_t m_limit, m_written = 0;
    bool m_raise;
};

// Noise: nothing compresses, so every format's output has the size of its pixels.
void FillNoise(TImageBuffer& image, uint32_t seed) {
    for (int y = 0; y < image.Height(); ++y) {
        for (uint8_t& b : image.Row(y))
            b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    }
}

struct Writer {
    const char* name;
    void (TImageIO::*saveStream)(TStream&);
    void (TImageIO::*saveFile)(const fs::path&);
};
const Writer kWriters[] = {
    {"bmp", &TImageIO::SaveBmpStream, &TImageIO::SaveBmpFile},
    {"png", &TImageIO::SavePngStream, &TImageIO::SavePngFile},
    {"jpg", &TImageIO::SaveJpegStream, &TImageIO::SaveJpegFile},
};

void WriteNoiseImage(const fs::path& file, int width, int height, uint32_t seed) {
    fs::create_directories(file.parent_path());
    TImageBuffer image(width, height, pf24RGB);
    FillNoise(image, seed);
    TImageIO io;
    io.SetIOBitmap(&image);
    for (const Writer& w : kWriters) {
        if (file.extension() == std::string(".") + w.name)
            (io.*w.saveFile)(file);
    }
    ASSERT_FALSE(io.Aborting.load()) << file;
}

TEST(SaveFaults, AWriteFailingAfterAnyByteCountFailsTheSave) {
    TImageBuffer image(8, 6, pf24RGB);
    FillNoise(image, 7);
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        TImageIO io;
        io.SetIOBitmap(&image);
        TMemoryStream whole;
        (io.*w.saveStream)(whole);
        ASSERT_FALSE(io.Aborting.load());
        const size_t size = whole.Bytes().size();
        for (bool raise : {false, true}) {
            for (size_t limit = 0; limit < size; ++limit) {
                FailingStream stream(limit, raise);
                bool raised = false;
                try {
                    (io.*w.saveStream)(stream);
                } catch (const std::exception&) {
                    raised = true;
                }
                ASSERT_TRUE(raised || io.Aborting.load()) << limit << (raise ? " raising" : "");
            }
        }
    }
}

// The entries of a folder with their bytes ("<folder>" for a folder).
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : ReadAll(entry.path());
    return files;
}

// The names whose bytes differ between two listings, or that only one has.
std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : a) {
        if (!b.count(name) || b.at(name) != bytes)
            names.push_back(name);
    }
    for (const auto& [name, bytes] : b) {
        if (!a.count(name))
            names.push_back(name);
    }
    return names;
}

#ifdef MORVANE_BATCH

// morvane-batch as a child process. Its output comes through a pipe: a file would fall
// under the child's file size limit too.
struct Child {
    pid_t Pid = -1;
    int Output = -1;
    std::string Text;  // standard output and error, once waited for
    int Wait() {
        char buffer[4096];
        for (ssize_t n; (n = read(Output, buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                Text.append(buffer, size_t(n));
            else if (errno != EINTR)
                break;
        }
        close(Output);
        int status = 0;
        while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
};

// Starts the program on `args`, with a home folder of its own. With `fileLimit`, the
// kernel refuses writes past that many bytes of any file (RLIMIT_FSIZE, as `ulimit -f`
// sets it) with SIGXFSZ ignored, so that the writer sees the error instead of dying.
Child StartBatch(const test::TempDir& dir, const std::vector<std::string>& args,
                 rlim_t fileLimit = RLIM_INFINITY) {
    std::vector<std::string> argv = {MORVANE_BATCH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::string home = "HOME=" + dir.path().string();
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    char* envp[] = {home.data(), asan.data(), nullptr};
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};

    Child child;
    child.Pid = fork();
    if (child.Pid == 0) {
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        if (fileLimit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argp[0], argp.data(), envp);
        _exit(127);
    }
    close(pipeEnds[1]);
    child.Output = pipeEnds[0];
    return child;
}

TEST(JobFaults, AFileSizeLimitFailsEachSaveAndLeavesTheTargetsAsTheyWere) {
    test::TempDir dir;
    const std::vector<std::string> names = {"a.bmp", "b.png", "c.jpg"};
    for (size_t i = 0; i < names.size(); ++i) {
        WriteNoiseImage(dir / "in" / names[i], 128, 96, uint32_t(i + 1));
        WriteBytes(dir / "out" / names[i], "old content of " + names[i]);
    }
    const auto before = Contents(dir / "out");
    // Each file in its own format, decoded and saved again; 128 x 96 noise makes more than
    // 4 KB in every one of them.
    const std::vector<std::string> job = {"--set", "Resize=1", "--set", "Convert=0",
                                          "--output", (dir / "out").string(), (dir / "in").string()};
    for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(100), rlim_t(4096)}) {
        SCOPED_TRACE(limit);
        Child child = StartBatch(dir, job, limit);
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string& log = child.Text;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string line = "[0" + std::to_string(i + 1) + "] Processing " + names[i] + "... Error";
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        // Byte for byte, and no temporary file beside them.
        EXPECT_EQ(Changed(Contents(dir / "out"), before), std::vector<std::string>{});
    }
    // Without the limit the same job replaces them.
    Child unlimited = StartBatch(dir, job);
    const int status = unlimited.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << unlimited.Text;
    EXPECT_EQ(Changed(Contents(dir / "out"), before).size(), names.size());
}

TEST(JobFaults, KilledWhileReplacingItsSourcesLeavesEachOldOrComplete) {
    test::TempDir dir;
    // Sources in three formats, resized (300 x 200 to 240 x 160) into their own folder.
    std::map<std::string, std::string> originals;
    for (int i = 0; i < 9; ++i) {
        const std::string name = "f" + std::to_string(i) + "." + kWriters[i % 3].name;
        WriteNoiseImage(dir / "pristine" / name, 300, 200, uint32_t(i + 10));
        originals[name] = ReadAll(dir / "pristine" / name);
    }
    auto job = [&](const fs::path& output, const fs::path& input) {
        return std::vector<std::string>{"--set", "Resize=1", "--set", "ResizeItem=0",
                                        "--set", "Convert=0", "--output", output.string(),
                                        input.string()};
    };
    // The complete outputs, and how long a whole job takes.
    const auto start = std::chrono::steady_clock::now();
    Child first = StartBatch(dir, job(dir / "complete", dir / "pristine"));
    const int status = first.Wait();
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.Text;
    const auto complete = Contents(dir / "complete");
    ASSERT_EQ(complete.size(), originals.size());

    std::mt19937 random(20261213);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
    int untouched = 0, replaced = 0;
    // Twenty kills at random moments of a job's length; on a machine much faster or slower
    // than during the first job, a few more aimed at the start or past the end, so that
    // kills before and after a replacement are both seen.
    for (int run = 0; run < 20 || ((untouched == 0 || replaced == 0) && run < 40); ++run) {
        SCOPED_TRACE(run);
        const fs::path folder = dir / ("run" + std::to_string(run));
        fs::copy(dir / "pristine", folder);
        long long from = 0, to = span;
        if (run >= 20 && untouched == 0)
            to = span / 20;
        else if (run >= 20)
            from = span, to = 3 * span;
        Child child = StartBatch(dir, job(folder, folder));
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<long long>(from, to)(random)));
        kill(child.Pid, SIGKILL);
        child.Wait();
        for (const auto& [name, bytes] : Contents(folder)) {
            // A new file gets its hidden name just before the rename over the old one, two
            // calls that a kill can fall between (rarely, and more often with two files
            // saved at once): what is left then is that new file complete, and the
            // target as it was.
            if (!originals.count(name)) {
                const size_t dot = name.rfind('.');
                const std::string target =
                    name.starts_with(".") && dot > 1 ? name.substr(1, dot - 1) : std::string();
                ASSERT_TRUE(originals.count(target)) << name << " left behind";
                ASSERT_EQ(bytes, complete.at(target)) << name << " left behind incomplete";
                continue;
            }
            if (bytes == originals[name]) {
                ++untouched;
            } else {
                ASSERT_EQ(bytes, complete.at(name)) << name << " is neither old nor complete";
                ++replaced;
            }
        }
        fs::remove_all(folder);
    }
    // The kills fell before, inside and after the job.
    EXPECT_GT(untouched, 0);
    EXPECT_GT(replaced, 0);
}

#endif  // MORVANE_BATCH

// While alive, the calling thread meets file permissions like any user, also as root:
// the capabilities that bypass them leave its effective set (the permitted set keeps
// them, so they come back).
class PermissionsApply {
  public:
    PermissionsApply() {
        if (geteuid() != 0)
            return;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~PermissionsApply() {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }
    PermissionsApply(const PermissionsApply&) = delete;
    PermissionsApply& operator=(const PermissionsApply&) = delete;

  private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

class Recorder : public JobObserver {
  public:
    void WriteLog(const std::string& text, TColor) override { Lines.push_back(text); }
    void Progress(int64_t, int64_t) override {}
    void StateChanged(JobState) override {}
    void ShowMessage(JobMessageKind, const std::string& text) override { Lines.push_back(text); }
    std::vector<std::string> Lines;
};

ImageEntry Row(const fs::path& file) {
    return {file.filename().string(), "", file};
}

JobSettings ConvertToBmp(const fs::path& output) {
    JobSettings s;
    s.Resize = false;
    s.Convert = true;
    s.ConvertItem = 2;
    s.Output = output.string();
    ApplyPreset(s);
    return s;
}

// The file lines of a job's log, and the lines before them.
std::vector<std::string> FileLines(const std::vector<std::string>& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log) {
        if (line.starts_with("["))
            lines.push_back(line);
    }
    return lines;
}

TEST(JobFaults, SourcesThatVanishOrTurnUnreadableFailAloneAndTheJobGoesOn) {
    test::TempDir dir;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp", "d.bmp", "e.bmp"})
        WriteNoiseImage(dir / "in" / name, 8, 8, 3);
    Recorder log;
    BatchProcessor job(log);
    std::vector<ImageEntry> rows;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp", "d.bmp", "e.bmp"})
        rows.push_back(Row(dir / "in" / name));
    ASSERT_EQ(job.StartJob(ConvertToBmp(dir / "out"), rows), StartOutcome::Started);
    // Between the import and the loads: one goes, one may no longer be read, one becomes
    // a folder.
    fs::remove(dir / "in" / "b.bmp");
    fs::permissions(dir / "in" / "c.bmp", fs::perms::none);
    fs::remove(dir / "in" / "d.bmp");
    fs::create_directory(dir / "in" / "d.bmp");
    {
        PermissionsApply asUser;
        job.RunJob();
    }
    job.FinishJob(0);
    EXPECT_EQ(FileLines(log.Lines),
              (std::vector<std::string>{"[01] Processing a.bmp... OK", "[02] Processing b.bmp... Error",
                                        "[03] Processing c.bmp... Error", "[04] Processing d.bmp... Error",
                                        "[05] Processing e.bmp... OK"}));
    EXPECT_EQ(Contents(dir / "out").size(), 2u);
}

TEST(JobFaults, OutputsThatCannotBeWrittenFailClearly) {
    test::TempDir dir;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        WriteNoiseImage(dir / "in" / name, 8, 8, 5);
    std::vector<ImageEntry> rows;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        rows.push_back(Row(dir / "in" / name));

    // A folder the job may not write in: every file fails, nothing is left in it.
    {
        fs::create_directory(dir / "readonly");
        fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
        Recorder log;
        BatchProcessor job(log);
        ASSERT_EQ(job.StartJob(ConvertToBmp(dir / "readonly"), rows), StartOutcome::Started);
        {
            PermissionsApply asUser;
            job.RunJob();
        }
        job.FinishJob(0);
        fs::permissions(dir / "readonly", fs::perms::owner_all);
        EXPECT_EQ(FileLines(log.Lines),
                  (std::vector<std::string>{"[01] Processing a.bmp... Error",
                                            "[02] Processing b.bmp... Error",
                                            "[03] Processing c.bmp... Error"}));
        EXPECT_TRUE(fs::is_empty(dir / "readonly"));
    }
    // An output folder that is a file: the job does not start.
    {
        WriteBytes(dir / "plain", "a file");
        Recorder log;
        BatchProcessor job(log);
        EXPECT_EQ(job.StartJob(ConvertToBmp(dir / "plain"), rows), StartOutcome::FolderFailed);
        EXPECT_EQ(log.Lines.back(), "Done.");
        EXPECT_EQ(log.Lines[log.Lines.size() - 2],
                  "Creating output directory " + (dir / "plain").string() + "... Error");
        EXPECT_EQ(ReadAll(dir / "plain"), "a file");
    }
    // An output name taken by a folder: that file fails, the others are written.
    {
        fs::create_directories(dir / "out" / "b.bmp");
        Recorder log;
        BatchProcessor job(log);
        ASSERT_EQ(job.StartJob(ConvertToBmp(dir / "out"), rows), StartOutcome::Started);
        job.RunJob();
        job.FinishJob(0);
        EXPECT_EQ(FileLines(log.Lines),
                  (std::vector<std::string>{"[01] Processing a.bmp... OK",
                                            "[02] Processing b.bmp... Error",
                                            "[03] Processing c.bmp... OK"}));
        EXPECT_TRUE(fs::is_directory(dir / "out" / "b.bmp"));
        EXPECT_EQ(Contents(dir / "out").size(), 3u);
    }
}

}  // namespace
}  // namespace morvane
