// morvane-batch as a script meets it: the real program started with a home folder of its
// own, its standard output and error captured.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imagebuffer.h"
#include "ioframe.h"
#include "tempdir.h"

#ifdef MORVANE_BATCH

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;

struct Result {
    int Exit = -1;
    std::string Out, Err;
};

// Wraps an argument in single quotes for the shell that std::system starts, so spaces, newlines
// and control characters in paths pass through unchanged; each quote inside becomes '\'' (close,
// escaped quote, reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Parent folders are made first, so callers can name files deep in a fresh tree; binary mode keeps
// "\r\n", zero bytes and byte-order marks exactly as given, which the project and list tests
// depend on.
void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any later read or run.
    std::ofstream(file, std::ios::binary) << text;
}

// A small one-colour image through our own writers (BMP or PNG by the extension).
void WriteImage(const fs::path& file, int width = 8, int height = 6) {
    fs::create_directories(file.parent_path());
    // The buffer must stay alive while io writes it; io is declared after it and so is destroyed
    // first.
    TImageBuffer buffer(width, height, pf24RGB);
    // ASSERT_* inside a helper returns from WriteImage only, not from the calling test, which goes
    // on with a missing or partial file.
    ASSERT_FALSE(buffer.IsEmpty());
    // Every pixel gets the same colour, so any width and height gives a valid, uniform image.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            buffer.SetPixel24(x, y, TBGRTriple{40, 160, 220});
    }
    TImageIO io;
    io.SetIOBitmap(&buffer);
    // Only a lowercase ".png" extension selects PNG; every other name, ".PNG" included, is written
    // as BMP.
    if (file.extension() == ".png")
        io.SavePngFile(file);
    else
        io.SaveBmpFile(file);
    // Aborting is read as the writers' failure flag; a set flag fails the run with the file's
    // path.
    ASSERT_FALSE(io.Aborting.load()) << file;
}

// Runs the program with a home folder of its own, output captured in files (never a
// terminal, so no colours and no progress line). `input` is piped into standard input.
Result RunBatch(const test::TempDir& dir, const std::vector<std::string>& args,
                const std::string& input = {}) {
    std::string command;
    // With input, the text goes through a file and is piped in by cat; without it, standard input
    // is /dev/null, so the program never waits on the test runner's own input.
    if (!input.empty()) {
        WriteText(dir / "stdin", input);
        command = "cat " + Quote((dir / "stdin").string()) + " | ";
    }
    // HOME points into the temporary folder so settings the program reads or writes stay there;
    // XDG_CONFIG_HOME and NO_COLOR are set to empty strings instead of the runner's values.
    command += "env HOME=" + Quote(dir.path().string()) +
               " XDG_CONFIG_HOME= NO_COLOR= " + Quote(MORVANE_BATCH);
    for (const std::string& a : args)
        command += " " + Quote(a);
    // Each run overwrites the same stdout and stderr files in dir, so a Result holds only that
    // run's output.
    command += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string());
    if (input.empty())
        command += " </dev/null";
    // The status is that of the last command in the pipeline, the program itself; a run ended by a
    // signal fails WIFEXITED and is reported as -1.
    int status = std::system(command.c_str());
    Result r;
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The capture files are read only after std::system returns, when the program has exited and
    // closed them.
    r.Out = ReadAll(dir / "stdout");
    r.Err = ReadAll(dir / "stderr");
    return r;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Settings of a job that converts to BMP without resizing.
std::vector<std::string> BmpJob(const test::TempDir& dir, const fs::path& out) {
    // job.ini is rewritten on every call, with resizing and renaming off and conversion on; the
    // returned options are meant to go first, with callers appending inputs through operator+.
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=1\nConvertItem=2\nRename=0\n");
    // Tests that mix BmpJob with a job.ini of their own would find it overwritten here.
    return {"--settings", (dir / "job.ini").string(), "--output", out.string()};
}

// Takes the left vector by value and appends the right one, so {"--output", "o"} + {"a.bmp"} gives
// {"--output", "o", "a.bmp"} without touching either argument.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both runs must succeed; --version is compared whole, newline included, while --help is checked
// only for its first line and a set of fragments.
TEST(MorvaneBatch, VersionAndHelp) {
    test::TempDir dir;
    Result v = RunBatch(dir, {"--version"});
    EXPECT_EQ(v.Exit, 0);
    EXPECT_EQ(v.Out, "morvane-batch 1.1.0\n");
    Result h = RunBatch(dir, {"--help"});
    EXPECT_EQ(h.Exit, 0);
    EXPECT_TRUE(h.Out.starts_with("Usage: morvane-batch [OPTION]... [PATH]..."));
    // Each fragment is reported on its own when missing, so one failure names the missing option
    // or text.
    for (const char* part : {"Exit status:", "--skip-existing", "--log-format", "NO_COLOR", "130",
                             "--jobs N", "--shard K/N"})
        EXPECT_TRUE(Has(h.Out, part)) << part;
}

// Each bad command line must end with status 2, give its reason on standard error, print nothing
// on standard output and create no output folder, so checking happens before any writing.
TEST(MorvaneBatch, UsageErrorsExitWith2AndSayWhy) {
    test::TempDir dir;
    // One valid image keeps the option under test as the only problem in each case.
    WriteImage(dir / "a.bmp");
    const std::string image = (dir / "a.bmp").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Key names are matched without regard to case: "convertitem=7" is reported back as
    // ConvertItem; both "--opt value" and "--opt=value" forms appear, and range errors cover each
    // kind of key once.
    const Case cases[] = {
        {{}, "no PATH given"},
        {{"--bogus", image}, "unknown option '--bogus'"},
        {{"--set", "Bogus=1", image}, "unknown settings key 'Bogus'"},
        {{"--set", "JPEGQuality=high", image}, "'high' is not a number (key JPEGQuality)"},
        {{"--set", "JPEGQuality", image}, "is not KEY=VALUE"},
        {{"--settings", (dir / "none.ini").string(), image}, "cannot read the settings file"},
        {{image, "--output"}, "option '--output' needs a value"},
        {{"--log-format", "xml", image}, "--log-format takes text or json, not 'xml'"},
        {{"--jobs", "0", image}, "'--jobs 0' is not a number of 1 or more"},
        {{"--jobs=many", image}, "'--jobs many' is not a number of 1 or more"},
        {{"--shard", "3/2", image}, "'--shard 3/2' is not K/N with 1 <= K <= N"},
        {{"--shard", "1", image}, "'--shard 1' is not K/N with 1 <= K <= N"},
        {{"--shard", "0/2", image}, "'--shard 0/2' is not K/N with 1 <= K <= N"},
        {{"--list", (dir / "none.txt").string()}, "Cannot open file"},
        {{"--set=Resize=0", "--set=Convert=0", image},
         "Select at least one task: resize, convert, rename or add watermark."},
        // Values outside what the window's controls give, each key's kind once.
        {{"--set", "JPEGQuality=150", image}, "JPEGQuality=150 is out of range 0..100"},
        {{"--set", "Opacity=-1", image}, "Opacity=-1 is out of range 0..255"},
        {{"--set", "ResizeItem=9", image}, "ResizeItem=9 is out of range 0..8"},
        {{"--set", "convertitem=7", image}, "ConvertItem=7 is out of range 0..4"},
        {{"--set", "ResizeFilter=14", image}, "ResizeFilter=14 is out of range 0..13"},
        {{"--set", "TIFFCompression=0x10", image}, "TIFFCompression=0x10 is out of range 0..8"},
        {{"--set", "CustomWidth=10", image}, "CustomWidth=10 is out of range 16..6000"},
        {{"--set", "MarginX=1001", image}, "MarginX=1001 is out of range 0..1000"},
        {{"--set", "Resize=2", image}, "Resize=2 is out of range 0 or 1"},
        // 65616 would wrap to 80 in the 16-bit field.
        {{"--set", "JPEGQuality=65616", image}, "JPEGQuality=65616 is out of range 0..100"},
    };
    for (const Case& c : cases) {
        // --output is put first, so the case {image, "--output"} leaves --output last with no
        // value after it.
        Result r =
            RunBatch(dir, std::vector<std::string>{"--output", (dir / "out").string()} + c.args);
        EXPECT_EQ(r.Exit, 2) << c.message;
        EXPECT_TRUE(Has(r.Err, c.message)) << r.Err;
        EXPECT_TRUE(r.Out.empty()) << r.Out;
        // The out folder is never removed inside the loop, so one case that created it would make
        // every later case fail this check as well.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.message;
    }
}

// A settings file is checked like --set: a value out of range stops the run, the window's
// quiet readings of a junk file or a stray key are warnings.
TEST(MorvaneBatch, SettingsFileIsChecked) {
    test::TempDir dir;
    WriteImage(dir / "a.bmp");
    struct Case {
        const char* text;
        int exit;
        const char* message;
    };
    // Out-of-range or non-numeric values stop the run with status 2; a file without known sections
    // or with keys in the wrong place only warns and the run succeeds. Warnings carry the full
    // path, written as %DIR% here.
    const Case cases[] = {
        {"[Output]\nJPEGQuality=150\n", 2, "job.ini: JPEGQuality=150 is out of range 0..100"},
        {"[General]\nConvertItem=x\n", 2, "job.ini: ConvertItem=x is not a number"},
        {"this is no settings file\n", 0,
         "warning: "
         "%DIR%/job.ini: neither a [General] nor an [Output] section"},
        {"[General]\nJPEGQuality=150\n", 0,
         "warning: %DIR%/job.ini: 'JPEGQuality' belongs in [Output], not [General]: ignored"},
        {"[Output]\nQuality=90\n", 0,
         "warning: %DIR%/job.ini: 'Quality' in [Output] is not a settings key: ignored"},
    };
    // The file is rewritten and the out folder removed before each run, so the output check
    // reflects this case only.
    for (const Case& c : cases) {
        WriteText(dir / "job.ini", c.text);
        fs::remove_all(dir / "out");
        // Resize is switched off on the command line; with the file's values alone, a successful
        // run must turn a.bmp into a.jpg.
        Result r = RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--set", "Resize=0",
                                  "--output", (dir / "out").string(), (dir / "a.bmp").string()});
        std::string message = c.message;
        // Only the first %DIR% is replaced, which covers the messages here since each holds at
        // most one.
        if (size_t at = message.find("%DIR%"); at != std::string::npos)
            message.replace(at, 5, dir.path().string());
        EXPECT_EQ(r.Exit, c.exit) << c.text << r.Err;
        EXPECT_TRUE(Has(r.Err, message)) << r.Err;
        // The output exists exactly when the run succeeded, so a stopped run writes nothing.
        EXPECT_EQ(fs::exists(dir / "out" / "a.jpg"), c.exit == 0) << c.text;
    }
}

TEST(MorvaneBatch, SuccessfulJobPrintsPlainLinesAndExits0) {
    test::TempDir dir;
    // The files hold plain text, not images; with only renaming on, the expected outputs hold the
    // same bytes, so the program copies them without decoding.
    WriteText(dir / "in" / "b.png", "second");
    WriteText(dir / "in" / "a.jpg", "first");
    // notes.txt is neither processed nor reported, since standard error must stay empty.
    WriteText(dir / "in" / "notes.txt", "not an image");
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=0\nRename=1\nRenameText=img\n");
    Result r = RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--output",
                              (dir / "out").string(), (dir / "in").string()});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // a.jpg becomes img1 although b.png was written first: the rows are numbered in name order,
    // and each output keeps its source's extension.
    EXPECT_EQ(ReadAll(dir / "out" / "img1.jpg"), "first");
    EXPECT_EQ(ReadAll(dir / "out" / "img2.png"), "second");
    EXPECT_TRUE(Has(r.Out, "\n[01] Processing a.jpg... OK\n[02] Processing b.png... OK\nDone in "))
        << r.Out;
    EXPECT_EQ(r.Out.find('\033'), std::string::npos);  // no colours into a file
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    // The settings file is never written.
    EXPECT_EQ(ReadAll(dir / "job.ini"),
              "[General]\nResize=0\nConvert=0\nRename=1\nRenameText=img\n");
    // Nothing is written under the HOME that RunBatch set.
    EXPECT_FALSE(fs::exists(dir / ".config" / "morvane.ini"));
}

// Every input that gives no file is named with its reason; the others are processed and
// the run ends with 1. With no file at all nothing is written and the status is 2.
TEST(MorvaneBatch, SkippedInputsAreNamedWithTheirReason) {
    test::TempDir dir;
    WriteImage(dir / "good.bmp");
    // Both files have image-like names but extensions the program does not admit, so they are
    // reported rather than tried.
    WriteText(dir / "scan.tiff", "four-letter TIFF extension: not admitted");
    WriteText(dir / "photo.jfif", "not admitted either");
    WriteText(dir / "notes" / "readme.txt", "no images here");
    fs::create_directories(dir / "empty");
    // A named pipe with an image extension must be reported as neither a file nor a folder.
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
    struct Case {
        fs::path input;
        const char* reason;
    };
    // A path through a regular file (good.bmp/x.bmp) gets the same reason as a path that does not
    // exist.
    std::vector<Case> cases = {
        {dir / "missing.jpg", "no such file or folder"},
        {dir / "good.bmp" / "x.bmp", "no such file or folder"},
        {dir / "scan.tiff", "not a format Morvane reads"},
        {dir / "photo.jfif", "not a format Morvane reads"},
        {dir / "notes", "folder holds no image files"},
        {dir / "empty", "folder holds no image files"},
        {dir / "pipe.bmp", "not a file or folder"},
    };
    // Permissions do not hold for root.
    if (geteuid() != 0) {
        WriteImage(dir / "locked" / "in.bmp");
        WriteImage(dir / "tree" / "shut" / "in.bmp");
        WriteImage(dir / "tree" / "open.bmp");
        // Removing every permission makes the folder unreadable and its contents unreachable,
        // which gives the three permission cases.
        fs::permissions(dir / "locked", fs::perms::none);
        fs::permissions(dir / "tree" / "shut", fs::perms::none);
        cases.push_back({dir / "locked", "permission denied"});
        cases.push_back({dir / "locked" / "in.bmp", "permission denied"});
        cases.push_back({dir / "tree" / "shut", "permission denied"});  // found under tree
    }
    // Each unusable input is given next to a good one: the run ends with 1, the skip line names
    // the input exactly as given, and good.bmp is still converted.
    for (const Case& c : cases) {
        fs::remove_all(dir / "out");
        std::vector<std::string> inputs = {c.input.string(), (dir / "good.bmp").string()};
        // The shut folder is not given directly; tree is passed instead, and the skip line must
        // name shut, found while walking tree.
        if (c.input.parent_path().filename() == "shut")
            inputs[0] = (dir / "tree").string();
        Result r = RunBatch(dir, BmpJob(dir, dir / "out") + inputs);
        EXPECT_EQ(r.Exit, 1) << c.input << r.Err;
        EXPECT_TRUE(
            Has(r.Err, "morvane-batch: skipped: " + c.input.string() + ": " + c.reason + "\n"))
            << r.Err;
        EXPECT_TRUE(Has(r.Out, "Processing good.bmp... OK")) << r.Out;
        EXPECT_TRUE(fs::exists(dir / "out" / "good.bmp"));

        // Alone, an unusable input leaves nothing to do and the status is 2, except for the shut
        // case, where tree still holds open.bmp, which is processed.
        Result alone = RunBatch(dir, BmpJob(dir, dir / "out2") + std::vector{c.input.string()});
        EXPECT_EQ(alone.Exit, c.input.parent_path().filename() == "shut" ? 1 : 2) << c.input;
        EXPECT_TRUE(Has(alone.Err, c.reason)) << alone.Err;
    }
    // A run with only an empty folder writes nothing at all, not even the output folder.
    Result none = RunBatch(dir, BmpJob(dir, dir / "out3") + std::vector{(dir / "empty").string()});
    EXPECT_EQ(none.Exit, 2);
    EXPECT_TRUE(Has(none.Err, "no image file in the inputs; nothing was written")) << none.Err;
    EXPECT_FALSE(fs::exists(dir / "out3"));
    // Owner access is given back so the locked folders can be listed and removed afterwards;
    // EXPECT failures above do not return, so this is always reached when the folders were locked.
    if (geteuid() != 0) {
        fs::permissions(dir / "locked", fs::perms::owner_all);
        fs::permissions(dir / "tree" / "shut", fs::perms::owner_all);
    }
}

// Each failed file: one line on standard error with its full path, the step and the
// reason; the log line stays as the window has it.
TEST(MorvaneBatch, FailedFilesNameThePathTheStepAndTheReason) {
    test::TempDir dir;
    WriteText(dir / "a" / "bad.bmp", "not a bitmap");
    // The 40x30 bitmap is cut to its first 80 bytes, so the reason expected is that the file ends
    // before its image data.
    WriteImage(dir / "b" / "cut.bmp", 40, 30);
    const std::string cut = ReadAll(dir / "b" / "cut.bmp");
    WriteText(dir / "b" / "cut.bmp", cut.substr(0, 80));
    // A PNG signature followed by junk must fail at load; only the "load: " prefix is checked, not
    // the reason text.
    WriteText(dir / "b" / "junk.png", "\x89PNG\r\n\x1a\n and then nothing of the kind");
    WriteImage(dir / "c" / "fine.bmp");
    // With a folder in place of out/fine.bmp, the save step fails with "Cannot create file".
    fs::create_directories(dir / "out" / "fine.bmp");  // a folder where the output goes
    // The blocker file serves later as the parent of an output folder that cannot be made.
    WriteText(dir / "blocker", "a file where the folder should go");

    Result r =
        RunBatch(dir, BmpJob(dir, dir / "out") + std::vector<std::string>{(dir / "a").string(),
                                                                          (dir / "b").string(),
                                                                          (dir / "c").string()});
    // Status 1: some rows failed while others ran.
    EXPECT_EQ(r.Exit, 1);
    // The row keeps the window's short "Error" text; the full path, step and reason go only to
    // standard error.
    EXPECT_TRUE(Has(r.Out, "[01] Processing bad.bmp... Error\n")) << r.Out;
    const std::string expected[] = {
        "morvane-batch: failed: " + (dir / "a" / "bad.bmp").string() + ": load: not a BMP file\n",
        "morvane-batch: failed: " + (dir / "b" / "cut.bmp").string() +
            ": load: file ends before its image data\n",
        "morvane-batch: failed: " + (dir / "b" / "junk.png").string() + ": load: ",
        "morvane-batch: failed: " + (dir / "c" / "fine.bmp").string() +
            ": save: Cannot create file",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(Has(r.Err, line)) << line << "\n" << r.Err;

    // The output folder would sit under a regular file, so it cannot be created; the row fails,
    // the status is 1, and the run ends with a plain "Done." line.
    Result folder = RunBatch(
        dir, BmpJob(dir, dir / "blocker" / "sub") + std::vector{(dir / "c" / "fine.bmp").string()});
    EXPECT_EQ(folder.Exit, 1);
    EXPECT_TRUE(Has(folder.Out, "... Error\nDone.\n")) << folder.Out;
    EXPECT_TRUE(Has(folder.Err, "cannot create the output folder")) << folder.Err;
}

// The project's lines go through the same import as the window's "Open...", from every
// encoding a project file may come in; lines that give no file are named.
TEST(MorvaneBatch, ProjectFilesOpenTheSameRowsFromEachEncoding) {
    test::TempDir dir;
    WriteText(dir / "in" / "b.png", "b");
    WriteText(dir / "in" / "a.jpg", "a");
    WriteText(dir / "in" / "scan.tiff", "four-letter TIFF extension: not admitted");
    // A folder line is expanded, subfolders included, so c.gif two levels down becomes a row.
    WriteText(dir / "folder" / "deep" / "c.gif", "c");
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=0\nRename=0\n");
    const std::string in = (dir / "in").string();
    // The list holds b before a, a folder, an unsupported file, a duplicate, a missing file and an
    // empty last line; the expected rows come out as a, b, c with the duplicate given only once.
    const std::vector<std::string> lines = {in + "/b.png",
                                            in + "/a.jpg",
                                            (dir / "folder").string(),
                                            in + "/scan.tiff",
                                            in + "/a.jpg",
                                            in + "/gone.jpg",
                                            ""};
    // Each character becomes a two-byte unit with a zero high byte, after the byte-order mark (FE
    // FF for big endian, FF FE for little), which encodes the ASCII characters these lines are
    // built from.
    auto utf16 = [&](bool bigEndian, const std::string& eol) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (const std::string& line : lines)
            for (char c : line + eol)
                bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return bytes;
    };
    // Plain UTF-8 lines after an optional mark; EF BB BF is the UTF-8 byte-order mark.
    auto utf8 = [&](const std::string& mark, const std::string& eol) {
        std::string bytes = mark;
        for (const std::string& line : lines)
            bytes += line + eol;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The cases also vary the line ends (CR LF, LF, CR alone), so line splitting is checked
    // together with each encoding.
    const Case cases[] = {
        {"utf16le", utf16(false, "\r\n")},
        {"utf16be", utf16(true, "\n")},
        {"utf8 mark", utf8("\xEF\xBB\xBF", "\r")},
        {"plain", utf8("", "\n")},
    };
    for (const Case& c : cases) {
        WriteText(dir / "list.mvf", c.bytes);
        const fs::path out = dir / (std::string("out-") + c.name);
        // job.ini has Rename=0 and --set Rename=1 overrides it, so command-line values take
        // precedence over the file.
        Result r =
            RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--set", "Rename=1",
                           "--output", out.string(), "--project", (dir / "list.mvf").string()});
        // Status 1 comes from the two skipped lines; the three readable files still succeed.
        EXPECT_EQ(r.Exit, 1) << c.name << r.Err;
        EXPECT_TRUE(Has(r.Out,
                        "[01] Processing a.jpg... OK\n[02] Processing b.png... OK\n"
                        "[03] Processing c.gif... OK\nDone in "))
            << c.name << r.Out;
        EXPECT_FALSE(Has(r.Out, "[04]")) << c.name << r.Out;
        // Standard error is compared whole: only the unsupported and the missing line are named,
        // while the duplicate and the empty line pass silently.
        EXPECT_EQ(r.Err, "morvane-batch: skipped: " + in +
                             "/scan.tiff: not a format Morvane reads\n"
                             "morvane-batch: skipped: " +
                             in + "/gone.jpg: no such file or folder\n")
            << c.name;
    }

    // A project that cannot be read is a usage error; a pipe will do.
    Result missing = RunBatch(dir, {"--project", (dir / "none.mvf").string()});
    EXPECT_EQ(missing.Exit, 2);
    // The message quotes the path and ends with a period.
    EXPECT_TRUE(Has(missing.Err, "Cannot open file \"" + (dir / "none.mvf").string() + "\"."))
        << missing.Err;
    // RunBatch pipes the text through cat, so /dev/stdin is a pipe and the project is read as a
    // stream.
    Result piped = RunBatch(dir,
                            {"--settings", (dir / "job.ini").string(), "--set", "Rename=1",
                             "--output", (dir / "out-pipe").string(), "--project", "/dev/stdin"},
                            utf8("", "\n"));
    EXPECT_EQ(piped.Exit, 1) << piped.Err;
    EXPECT_TRUE(Has(piped.Out, "[03] Processing c.gif... OK\n")) << piped.Out;
}

// --list - reads paths from a pipe, one per line; CR LF line ends and empty lines do.
TEST(MorvaneBatch, ListFromStandardInput) {
    test::TempDir dir;
    WriteImage(dir / "in" / "one.bmp");
    WriteImage(dir / "in" / "two.png");
    WriteImage(dir / "other" / "three.bmp");
    // The list mixes a CR LF line end, an empty line and a folder with no final newline.
    const std::string list = (dir / "in" / "two.png").string() + "\r\n\n" +
                             (dir / "in" / "one.bmp").string() + "\n" + (dir / "other").string();
    // "-" makes --list read its paths from standard input.
    Result r =
        RunBatch(dir, BmpJob(dir, dir / "out") + std::vector<std::string>{"--list", "-"}, list);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    // The rows come in name order (one, three, two), not in list order, with three.bmp taken from
    // the listed folder.
    EXPECT_TRUE(Has(r.Out,
                    "[01] Processing one.bmp... OK\n[02] Processing three.bmp... OK\n"
                    "[03] Processing two.png... OK\n"))
        << r.Out;
    // two.png is converted by the job, so its output ends in .bmp.
    EXPECT_TRUE(fs::exists(dir / "out" / "two.bmp"));
}

// --quiet: standard output holds the failed files alone.
TEST(MorvaneBatch, QuietPrintsFailuresOnly) {
    test::TempDir dir;
    WriteImage(dir / "in" / "a.bmp");
    // b.bmp holds text only, so it fails at load.
    WriteText(dir / "in" / "b.bmp", "broken");
    WriteImage(dir / "in" / "c.bmp");
    Result r = RunBatch(
        dir, BmpJob(dir, dir / "out") + std::vector<std::string>{"--quiet", (dir / "in").string()});
    EXPECT_EQ(r.Exit, 1);
    // Only the failed row is printed, keeping its number [02] from the full list.
    EXPECT_EQ(r.Out, "[02] Processing b.bmp... Error\n");
    EXPECT_EQ(r.Err, "morvane-batch: failed: " + (dir / "in" / "b.bmp").string() +
                         ": load: not a BMP file\n");

    // With every file good, a quiet run prints nothing on either stream; outputs left from the
    // first run do not stop the second.
    fs::remove(dir / "in" / "b.bmp");
    Result ok = RunBatch(
        dir, BmpJob(dir, dir / "out") + std::vector<std::string>{"--quiet", (dir / "in").string()});
    EXPECT_EQ(ok.Exit, 0);
    EXPECT_EQ(ok.Out, "");
    EXPECT_EQ(ok.Err, "");
}

// A flat JSON object as the log writes it: strings, numbers, true, false, null, and
// arrays of numbers (kept as their text).
std::map<std::string, std::string> ParseJsonObject(const std::string& line) {
    // Parses compact JSON only, without whitespace; each value is kept as text, strings marked by
    // a leading quote so that "null" and null stay different.
    std::map<std::string, std::string> fields;
    size_t i = 0;
    // ADD_FAILURE does not stop the test; the empty map it returns makes later key lookups fail
    // too.
    auto fail = [&] {
        ADD_FAILURE() << "not a JSON object: " << line;
        return std::map<std::string, std::string>{};
    };
    auto parseString = [&](std::string& out) {
        if (line[i] != '"')
            return false;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] != '\\') {
                out += line[i];
                continue;
            }
            const char e = line[++i];
            if (e == 'n')
                out += '\n';
            else if (e == 't')
                out += '\t';
            else if (e == 'u')
                out += "\\u" + line.substr(i + 1, 4), i += 4;
            else
                out += e;
        }
        ++i;
        return true;
    };
    // The object must open with '{' as its first character.
    if (line.empty() || line[i++] != '{')
        return fail();
    while (i < line.size() && line[i] != '}') {
        std::string key, value;
        if (!parseString(key) || line[i++] != ':')
            return fail();
        // A string value starts with a quote; anything else is a number, literal or array.
        if (line[i] == '"') {
            if (!parseString(value))
                return fail();
            value = "\"" + value;  // marks a string
        } else {
            // A scalar ends at the next ',' or '}' and an array at its ']', which is kept: in
            // {"a":[1,2],"b":3} the values are "[1,2]" and "3".
            const size_t end = line.find_first_of(line[i] == '[' ? "]" : ",}", i);
            if (end == std::string::npos)
                return fail();
            value = line.substr(i, end - i + (line[i] == '[' ? 1 : 0));
            // line[i] still refers to the value's first character here, so i moves past ']' for
            // arrays and onto the delimiter otherwise.
            i = end + (line[i] == '[' ? 1 : 0);
        }
        fields[key] = value;
        if (line[i] == ',')
            ++i;
    }
    // The closing brace must be the last character: for "{}", i stops at 1 and the size is 2.
    if (i + 1 != line.size())
        return fail();
    return fields;
}

// Splits at each newline and parses every line as one object; text not ending in a newline fails
// the check, and its last piece is never parsed.
std::vector<std::map<std::string, std::string>> ParseJsonLines(const std::string& text) {
    std::vector<std::map<std::string, std::string>> objects;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        objects.push_back(ParseJsonObject(text.substr(start, end - start)));
    EXPECT_EQ(start, text.size()) << "a last line without its end";
    return objects;
}

TEST(MorvaneBatch, JsonLogHasOneObjectPerFile) {
    test::TempDir dir;
    // A 1000x500 image with ResizeItem=3 is expected at 640x320, keeping its 2:1 ratio.
    WriteImage(dir / "in" / "big.bmp", 1000, 500);
    WriteText(dir / "in" / "bad.bmp", "broken");
    // A name with a newline and quotes must come back unchanged once its escapes are decoded, so
    // the log escapes them properly.
    WriteImage(dir / "in" / "line\nbreak \"q\".bmp", 10, 10);
    Result r =
        RunBatch(dir, BmpJob(dir, dir / "out") +
                          std::vector<std::string>{"--set", "Resize=1", "--set", "ResizeItem=3",
                                                   "--log-format", "json", (dir / "in").string()});
    EXPECT_EQ(r.Exit, 1);
    const auto objects = ParseJsonLines(r.Out);
    // Objects come in name order: bad, big, then the name starting with "line".
    ASSERT_EQ(objects.size(), 3u) << r.Out;
    const std::string in = (dir / "in").string() + "/", out = (dir / "out").string() + "/";
    using Fields = std::map<std::string, std::string>;
    // Strings carry the leading quote mark ParseJsonObject adds; the failed row still has an
    // output path, while its sizes are null.
    const Fields expected[] = {
        {{"index", "1"},
         {"source", "\"" + in + "bad.bmp"},
         {"output", "\"" + out + "bad.bmp"},
         {"status", "\"error"},
         {"step", "\"load"},
         {"reason", "\"not a BMP file"},
         {"width_before", "null"},
         {"height_before", "null"},
         {"width_after", "null"},
         {"height_after", "null"}},
        {{"index", "2"},
         {"source", "\"" + in + "big.bmp"},
         {"output", "\"" + out + "big.bmp"},
         {"status", "\"ok"},
         {"step", "null"},
         {"reason", "null"},
         {"width_before", "1000"},
         {"height_before", "500"},
         {"width_after", "640"},
         {"height_after", "320"}},
        {{"index", "3"},
         {"source", "\"" + in + "line\nbreak \"q\".bmp"},
         {"output", "\"" + out + "line\nbreak \"q\".bmp"},
         {"status", "\"ok"},
         {"width_before", "10"},
         {"width_after", "10"}},
    };
    for (size_t k = 0; k < 3; ++k) {
        for (const auto& [key, value] : expected[k]) {
            auto it = objects[k].find(key);
            ASSERT_NE(it, objects[k].end()) << key;
            EXPECT_EQ(it->second, value) << k << " " << key;
        }
        // The time field must be present; its value varies between runs and is not compared.
        EXPECT_TRUE(objects[k].count("ms")) << k;
    }
}

// Files side by side: the same standard output and error, status and files as one after
// another; the time ("Done in", "ms") is all that may differ.
TEST(MorvaneBatch, JobsChangeNothingButTheTime) {
    test::TempDir dir;
    for (int i = 0; i < 9; ++i)
        WriteImage(dir / "in" / ("p" + std::to_string(i) + ".bmp"), 40 + i, 30);
    WriteText(dir / "in" / "p4.bmp", "broken");
    // Ten inputs, p4 failing and two sharing p2.bmp, leave 8 output files.
    WriteImage(dir / "in" / "sub" / "p2.bmp", 20, 20);  // the same output as in/p2.bmp
    // After each "Done in " and each "\"ms\":", deletes everything up to the next newline or '}':
    // "Done in 0.5s\n" becomes "Done in \n".
    auto untimed = [](std::string text) {
        for (const std::string key : {"Done in ", "\"ms\":"}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
                const size_t end = text.find_first_of("\n}", at);
                text.erase(at + key.size(), end - at - key.size());
            }
        }
        return text;
    };
    // For each format the runs with 1, 2 and 4 jobs go into separate folders and are compared with
    // the first.
    for (const char* format : {"text", "json"}) {
        std::map<std::string, std::string> files;
        Result reference;
        for (const char* jobs : {"1", "2", "4"}) {
            const fs::path out = dir / (std::string(format) + jobs);
            Result r = RunBatch(dir, BmpJob(dir, out) + std::vector<std::string>{
                                                           "--jobs", jobs, "--log-format", format,
                                                           (dir / "in").string()});
            std::map<std::string, std::string> written;
            for (const auto& entry : fs::directory_iterator(out))
                written[entry.path().filename().string()] = ReadAll(entry.path());
            r.Out = untimed(r.Out);
            // The output folder's name is in the log and in the messages.
            for (std::string* text : {&r.Out, &r.Err}) {
                for (size_t at = text->find(out.string()); at != std::string::npos;
                     at = text->find(out.string()))
                    text->replace(at, out.string().size(), "OUT");
            }
            // The single-job run is the reference: status 1 from p4, its load failure reported,
            // and 8 files written.
            if (std::string(jobs) == "1") {
                reference = r;
                files = written;
                EXPECT_EQ(r.Exit, 1);
                EXPECT_TRUE(Has(r.Err, "p4.bmp: load: ")) << r.Err;
                EXPECT_EQ(written.size(), 8u);
                continue;
            }
            EXPECT_EQ(r.Exit, reference.Exit) << format << jobs;
            EXPECT_EQ(r.Out, reference.Out) << format << jobs;
            EXPECT_EQ(r.Err, reference.Err) << format << jobs;
            // The written files, contents included, must match, so parallel runs settle the shared
            // p2.bmp output the same way.
            EXPECT_EQ(written, files) << format << jobs;
        }
    }
}

// Shards write together what one run writes, each printing the lines of its rows.
TEST(MorvaneBatch, ShardsSplitTheRowsAndKeepTheirNumbers) {
    test::TempDir dir;
    for (const char* name : {"a.jpg", "b.png", "c.bmp", "d.gif", "e.jpg"})
        WriteText(dir / "in" / name, std::string("bytes of ") + name);
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=0\nRename=1\nRenameText=img\n");
    // Options go in as settings, output, the extra ones, then the input folder.
    auto run = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = {"--settings", (dir / "job.ini").string(), "--output",
                                         (dir / out).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir / "in").string());
        return RunBatch(dir, args);
    };
    const Result whole = run({"--jobs", "3"}, "whole");
    EXPECT_EQ(whole.Exit, 0) << whole.Err;
    EXPECT_TRUE(Has(whole.Out, "[01] Processing a.jpg... OK\n[02] Processing b.png... OK\n"
                               "[03] Processing c.bmp... OK\n[04] Processing d.gif... OK\n"
                               "[05] Processing e.jpg... OK\n"))
        << whole.Out;
    // Both shards write into the same folder: 1/2 takes rows 1, 3, 5 and 2/2 takes rows 2 and 4,
    // each keeping its number and rename index from the whole list.
    const Result first = run({"--shard", "1/2"}, "split");
    const Result second = run({"--shard=2/2", "--jobs=1"}, "split");
    EXPECT_EQ(first.Exit, 0) << first.Err;
    EXPECT_EQ(second.Exit, 0) << second.Err;
    EXPECT_TRUE(Has(first.Out, "[01] Processing a.jpg... OK\n[03] Processing c.bmp... OK\n"
                               "[05] Processing e.jpg... OK\nDone in "))
        << first.Out;
    EXPECT_TRUE(Has(second.Out, "[02] Processing b.png... OK\n[04] Processing d.gif... OK\nDone in "))
        << second.Out;
    // Together the shards write the same files as the whole run.
    for (const char* name : {"img1.jpg", "img2.png", "img3.bmp", "img4.gif", "img5.jpg"})
        EXPECT_EQ(ReadAll(dir / "split" / name), ReadAll(dir / "whole" / name)) << name;
    // img4.gif holds d.gif's bytes, so row 4 is d.gif in both.
    EXPECT_EQ(ReadAll(dir / "whole" / "img4.gif"), "bytes of d.gif");

    // A dry run of a shard shows its rows only, numbered as in the whole list.
    const Result plan = run({"--dry-run", "--shard", "2/3"}, "plan");
    // Shard K of N takes rows K, K+N, and so on: 2/3 of five rows gives rows 2 and 5.
    EXPECT_EQ(plan.Exit, 0) << plan.Err;
    EXPECT_EQ(plan.Out, "[02] " + (dir / "in" / "b.png").string() + " -> " +
                            (dir / "plan" / "img2.png").string() + "\n[05] " +
                            (dir / "in" / "e.jpg").string() + " -> " +
                            (dir / "plan" / "img5.jpg").string() + "\n");
}

// --dry-run writes nothing and says where each file would go: over an existing file,
// over another row's output, over its own source.
TEST(MorvaneBatch, DryRunWritesNothingAndReportsCollisions) {
    test::TempDir dir;
    WriteImage(dir / "x" / "a.bmp");
    WriteImage(dir / "y" / "a.bmp");
    WriteImage(dir / "y" / "b.bmp");
    // The existing out/a.bmp makes both a.bmp rows report that they replace a file.
    WriteImage(dir / "out" / "a.bmp");  // an existing output
    const std::string x = (dir / "x").string(), y = (dir / "y").string(),
                      out = (dir / "out").string();
    const auto job = BmpJob(dir, dir / "out");
    // x/a.bmp and y/a.bmp map to the same output, so each row names the other; rows follow the
    // order of the inputs.
    Result r = RunBatch(dir, job + std::vector{std::string("--dry-run"), x, y});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Out, "[01] " + x + "/a.bmp -> " + out +
                         "/a.bmp (replaces an existing file; same output as [02])\n"
                         "[02] " +
                         y + "/a.bmp -> " + out +
                         "/a.bmp (replaces an existing file; same output as [01])\n"
                         "[03] " +
                         y + "/b.bmp -> " + out + "/b.bmp\n");
    // The dry run left b.bmp unwritten.
    EXPECT_FALSE(fs::exists(dir / "out" / "b.bmp"));

    // Into the sources' own folder, in JSON; a folder not yet there is not made.
    Result self =
        RunBatch(dir, BmpJob(dir, dir / "y") + std::vector<std::string>{"--dry-run", "--log-format",
                                                                        "json", y + "/b.bmp"});
    // Writing into the sources' folder marks the row as replacing its source; same_output_as is an
    // empty array when no other row collides.
    EXPECT_EQ(self.Exit, 0);
    EXPECT_EQ(self.Out, "{\"index\":1,\"source\":\"" + y + "/b.bmp\",\"output\":\"" + y +
                            "/b.bmp\",\"exists\":true,\"replaces_source\":true,"
                            "\"same_output_as\":[]}\n");
    // The output folder in a dry run is only named, never created.
    Result fresh =
        RunBatch(dir, BmpJob(dir, dir / "new" / "out") + std::vector<std::string>{"--dry-run", x});
    EXPECT_EQ(fresh.Exit, 0);
    EXPECT_FALSE(fs::exists(dir / "new"));
}

// --skip-existing: a second run leaves every output as the first wrote it.
TEST(MorvaneBatch, SkipExistingLeavesOutputsAlone) {
    test::TempDir dir;
    WriteImage(dir / "in" / "a.bmp");
    WriteImage(dir / "in" / "b.bmp");
    const auto job = BmpJob(dir, dir / "out") +
                     std::vector<std::string>{"--skip-existing", (dir / "in").string()};
    Result first = RunBatch(dir, job);
    EXPECT_EQ(first.Exit, 0) << first.Err;
    EXPECT_TRUE(Has(first.Out, "[01] Processing a.bmp... OK\n[02] Processing b.bmp... OK\n"));

    // The first output is replaced with a marker and the second removed; the next run must skip
    // a.bmp and rewrite b.bmp.
    WriteText(dir / "out" / "a.bmp", "kept");
    fs::remove(dir / "out" / "b.bmp");
    Result second = RunBatch(dir, job);
    EXPECT_EQ(second.Exit, 0) << second.Err;
    // A skipped row reads "Skipped", and the run still ends with 0.
    EXPECT_TRUE(Has(second.Out,
                    "[01] Processing a.bmp... Skipped\n"
                    "[02] Processing b.bmp... OK\n"))
        << second.Out;
    EXPECT_EQ(ReadAll(dir / "out" / "a.bmp"), "kept");
    EXPECT_TRUE(fs::exists(dir / "out" / "b.bmp"));
}

// Names with control characters cannot split a log line or reach the terminal raw.
TEST(MorvaneBatch, ControlCharactersInNamesAreEscaped) {
    test::TempDir dir;
    WriteImage(dir / "in" / "two\nlines.bmp");
    // The escape byte and newline in the names must be shown escaped as \x1b and \n in the row
    // text.
    WriteImage(dir / "in" / "esc\x1b[31m.bmp");
    Result r = RunBatch(dir, BmpJob(dir, dir / "out") + std::vector{(dir / "in").string()});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_TRUE(Has(r.Out, "Processing esc\\x1b[31m.bmp... OK\n")) << r.Out;
    EXPECT_TRUE(Has(r.Out, "Processing two\\nlines.bmp... OK\n")) << r.Out;
}

// Colours go to a terminal only, and not when NO_COLOR is set or TERM is dumb.
TEST(MorvaneBatch, ColoursFollowTheTerminalAndNoColor) {
    test::TempDir dir;
    WriteImage(dir / "in" / "a.bmp");
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=1\nConvertItem=2\n");
    struct Case {
        std::vector<std::string> env;
        bool colour;
    };
    // Only a set, non-empty NO_COLOR or TERM=dumb turns colours off on a terminal.
    const Case cases[] = {
        {{"TERM=xterm"}, true},
        {{"TERM=xterm", "NO_COLOR=1"}, false},
        {{"TERM=xterm", "NO_COLOR="}, true},  // empty does not count
        {{"TERM=dumb"}, false},
    };
    for (const Case& c : cases) {
        // The child's environment is built from scratch, so NO_COLOR and TERM come from the case
        // alone.
        std::vector<std::string> env = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = {
            MORVANE_BATCH, "--settings",           (dir / "job.ini").string(),
            "--output",    (dir / "out").string(), (dir / "in").string()};
        int master = -1;
        // forkpty gives the child a pseudo-terminal as its standard streams, so the program sees a
        // terminal; the parent reads both output and error through master.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        // GTEST_SKIP returns from the whole test, ending the remaining cases too.
        if (pid < 0)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        // The child points argv and envp into its copies of the strings; _exit(127) keeps it out
        // of the test code if execve fails.
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (std::string& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        std::string output;
        char buffer[4096];
        // Reads until read returns 0 or an error, which it does once the child's side of the
        // terminal is closed.
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            output.append(buffer, size_t(n));
        close(master);
        int status = 0;
        // Reaping the child gives its exit status, which must be 0.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_TRUE(Has(output, "Processing a.bmp... OK")) << output;
        // The green colour sequence must be present exactly when the case expects colours.
        EXPECT_EQ(Has(output, "\033[32m"), c.colour) << c.env.back() << output;
    }
}

// Ctrl+C: the file in progress is abandoned (nothing half-written stays behind), the job
// says it was cancelled and the status is 130.
TEST(MorvaneBatch, InterruptEndsWith130AndLeavesNoPartialFile) {
    test::TempDir dir;
    // Forty large images make the run long enough to interrupt; the numbers 100 to 139 have three
    // digits, so name order matches creation order.
    for (int i = 0; i < 40; ++i)
        WriteImage(dir / "in" / ("p" + std::to_string(100 + i) + ".bmp"), 1200, 900);
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=1\nConvertItem=1\n");
    std::vector<std::string> args = {
        MORVANE_BATCH, "--settings",           (dir / "job.ini").string(),
        "--output",    (dir / "out").string(), (dir / "in").string()};
    // fork and execv instead of std::system, so SIGINT reaches the program's own process and not a
    // shell.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Standard output and error are redirected in the child before exec, which keeps them open
        // for the program; 126 and 127 mark a failed redirect or exec.
        if (!freopen((dir / "stdout").c_str(), "w", stdout) ||
            !freopen((dir / "stderr").c_str(), "w", stderr))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Interrupted once the first file is done, well before the last.
    for (int wait = 0; wait < 3000 && !Has(ReadAll(dir / "stdout"), "[01] Processing"); ++wait)
        usleep(10000);
    // The loop above polls standard output every 10 ms, up to about 30 seconds, for the first row;
    // the signal is sent whether or not it appeared.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program must exit with a status rather than die by the signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string out = ReadAll(dir / "stdout");
    EXPECT_TRUE(Has(out, "Process cancelled...\nDone in ")) << out;
    EXPECT_FALSE(Has(out, "[40] Processing")) << out;
    // Every output left must belong to a row printed as OK: its stem plus ".bmp" names the source,
    // and a leading dot would mark an unfinished temporary file.
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".")) << name;  // no temporary file left
        EXPECT_TRUE(Has(out, "Processing " + entry.path().stem().string() + ".bmp... OK")) << name;
    }
}

}  // namespace
}  // namespace morvane

#endif
