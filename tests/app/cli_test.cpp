#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

std::string Quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Runs the program with a home folder of its own, output captured in files (never a
// terminal, so no colours and no progress line).
Result RunBatch(const test::TempDir& dir, const std::vector<std::string>& args) {
    std::string command =
        "env HOME=" + Quote(dir.path().string()) + " XDG_CONFIG_HOME= " + Quote(MORVANE_BATCH);
    for (const std::string& a : args)
        command += " " + Quote(a);
    command += " >" + Quote((dir / "stdout").string()) + " 2>" + Quote((dir / "stderr").string()) +
               " </dev/null";
    int status = std::system(command.c_str());
    Result r;
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = ReadAll(dir / "stdout");
    r.Err = ReadAll(dir / "stderr");
    return r;
}

TEST(MorvaneBatch, VersionAndHelp) {
    test::TempDir dir;
    Result v = RunBatch(dir, {"--version"});
    EXPECT_EQ(v.Exit, 0);
    EXPECT_EQ(v.Out, "1.1.0\n");
    Result h = RunBatch(dir, {"--help"});
    EXPECT_EQ(h.Exit, 0);
    EXPECT_TRUE(h.Out.starts_with("Usage: morvane-batch [--settings FILE] [--set KEY=VALUE]..."));
    EXPECT_NE(h.Out.find("Exit status:"), std::string::npos);
}

TEST(MorvaneBatch, UsageErrorsExitWith2AndSayWhy) {
    test::TempDir dir;
    WriteText(dir / "a.jpg", "x");
    const std::string image = (dir / "a.jpg").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no PATH given"},
        {{"--bogus", image}, "unknown option '--bogus'"},
        {{"--set", "Bogus=1", image}, "unknown settings key 'Bogus'"},
        {{"--set", "JPEGQuality=high", image}, "'high' is not a number (key JPEGQuality)"},
        {{"--set", "JPEGQuality", image}, "is not KEY=VALUE"},
        {{"--settings", (dir / "none.ini").string(), image}, "cannot read the settings file"},
        {{image, "--output"}, "option '--output' needs a value"},
        {{"--set=Resize=0", "--set=Convert=0", image},
         "Select at least one task: resize, convert, rename or add watermark."},
    };
    for (const Case& c : cases) {
        Result r = RunBatch(dir, c.args);
        EXPECT_EQ(r.Exit, 2) << c.message;
        EXPECT_NE(r.Err.find(c.message), std::string::npos) << r.Err;
    }
}

TEST(MorvaneBatch, SuccessfulJobPrintsPlainLinesAndExits0) {
    test::TempDir dir;
    WriteText(dir / "in" / "b.png", "second");
    WriteText(dir / "in" / "a.jpg", "first");
    WriteText(dir / "in" / "notes.txt", "not an image");
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=0\nRename=1\nRenameText=img\n");
    Result r = RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--output",
                              (dir / "out").string(), (dir / "in").string()});
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(ReadAll(dir / "out" / "img1.jpg"), "first");
    EXPECT_EQ(ReadAll(dir / "out" / "img2.png"), "second");
    EXPECT_NE(r.Out.find("\n[01] Processing a.jpg... OK\n[02] Processing b.png... OK\nDone in "),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(r.Out.find('\033'), std::string::npos);  // no colours into a file
    EXPECT_TRUE(r.Err.empty()) << r.Err;
    // The settings file is never written.
    EXPECT_EQ(ReadAll(dir / "job.ini"),
              "[General]\nResize=0\nConvert=0\nRename=1\nRenameText=img\n");
    EXPECT_FALSE(fs::exists(dir / ".config" / "morvane.ini"));
}

TEST(MorvaneBatch, FailuresExitWith1) {
    test::TempDir dir;
    WriteText(dir / "bad.bmp", "not a bitmap");
    WriteText(dir / "blocker", "a file where the folder should go");
    const std::string bad = (dir / "bad.bmp").string();
    struct Case {
        std::vector<std::string> args;
        const char* expected;  // in standard output or standard error
    };
    const Case cases[] = {
        {{"--set", "Resize=0", "--set", "ConvertItem=2", "--output", (dir / "out").string(), bad},
         "[01] Processing bad.bmp... Error"},
        {{"--output", (dir / "blocker" / "sub").string(), bad}, "... Error\nDone.\n"},
        {{(dir / "nothing").string()}, "no image file found"},
    };
    for (const Case& c : cases) {
        Result r = RunBatch(dir, c.args);
        EXPECT_EQ(r.Exit, 1) << c.expected;
        EXPECT_NE((r.Out + r.Err).find(c.expected), std::string::npos) << r.Out << r.Err;
    }
}

// The project's lines go through the same import as the window's "Open...", from every
// encoding a project file may come in.
TEST(MorvaneBatch, ProjectFilesOpenTheSameRowsFromEachEncoding) {
    test::TempDir dir;
    WriteText(dir / "in" / "b.png", "b");
    WriteText(dir / "in" / "a.jpg", "a");
    WriteText(dir / "in" / "scan.tiff", "four-letter TIFF extension: not admitted");
    WriteText(dir / "folder" / "deep" / "c.gif", "c");
    WriteText(dir / "job.ini", "[General]\nResize=0\nConvert=0\nRename=0\n");
    const std::string in = (dir / "in").string();
    const std::vector<std::string> lines = {in + "/b.png",
                                            in + "/a.jpg",
                                            (dir / "folder").string(),
                                            in + "/scan.tiff",
                                            in + "/A.JPG",
                                            in + "/gone.jpg",
                                            ""};
    auto utf16 = [&](bool bigEndian, const std::string& eol) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (const std::string& line : lines)
            for (char c : line + eol)
                bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return bytes;
    };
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
    const Case cases[] = {
        {"utf16le", utf16(false, "\r\n")},
        {"utf16be", utf16(true, "\n")},
        {"utf8 mark", utf8("\xEF\xBB\xBF", "\r")},
        {"plain", utf8("", "\n")},
    };
    for (const Case& c : cases) {
        WriteText(dir / "list.mvf", c.bytes);
        const fs::path out = dir / (std::string("out-") + c.name);
        Result r =
            RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--set", "Rename=1",
                           "--output", out.string(), "--project", (dir / "list.mvf").string()});
        EXPECT_EQ(r.Exit, 0) << c.name << r.Err;
        EXPECT_NE(r.Out.find("[01] Processing a.jpg... OK\n[02] Processing b.png... OK\n"
                             "[03] Processing c.gif... OK\nDone in "),
                  std::string::npos)
            << c.name << r.Out;
        EXPECT_EQ(r.Out.find("[04]"), std::string::npos) << c.name << r.Out;
    }

    // Beside PATHs, and a project that cannot be read is a usage error.
    Result both =
        RunBatch(dir, {"--settings", (dir / "job.ini").string(), "--set", "Rename=1", "--output",
                       (dir / "out-both").string(), "--project=" + (dir / "list.mvf").string(),
                       in + "/scan.tiff", (dir / "folder" / "deep").string()});
    EXPECT_EQ(both.Exit, 0) << both.Err;
    EXPECT_NE(both.Out.find("[03] Processing c.gif... OK\nDone in "), std::string::npos)
        << both.Out;
    Result missing = RunBatch(dir, {"--project", (dir / "none.mvf").string()});
    EXPECT_EQ(missing.Exit, 2);
    EXPECT_NE(missing.Err.find("Cannot open file \"" + (dir / "none.mvf").string() + "\"."),
              std::string::npos)
        << missing.Err;
}

}  // namespace
}  // namespace morvane

#endif
