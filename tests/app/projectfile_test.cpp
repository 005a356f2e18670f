/*
 * Tests the project-file format. EncodeProjectFile writes each path as UTF-16LE after an FF FE
 * byte-order mark, with CR LF after every line. DecodeProjectFile accepts a UTF-16LE, UTF-16BE or
 * UTF-8 mark, or no mark, and any of CR, LF or CR LF as a line end. WriteProjectFile and
 * ReadProjectFile add file access to these, and raise EFCreateError or EFOpenError with the quoted
 * path and the system's reason. Le and Be build the expected bytes from ASCII text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "projectfile.h"
#include "streams.h"
#include "tempdir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteBytes;
using Lines = std::vector<std::string>;

// ASCII text as UTF-16LE code units, for readable expectations.
std::string Le(std::string_view ascii) {
    // Each ASCII byte becomes one code unit with its low byte first, so "/a" gives "/\0a\0".
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

// Each unit is written high byte first, so "/a" gives "\0/\0a".
std::string Be(std::string_view ascii) {
    std::string out;
    for (char c : ascii)
        out += std::string{'\0', c};
    return out;
}

TEST(ProjectFile, WritesUtf16LeWithMarkAndCrLfAfterEveryLine) {
    EXPECT_EQ(EncodeProjectFile({"/a.jpg", "/b.png"}),
              "\xFF\xFE" + Le("/a.jpg") + Le("\r\n") + Le("/b.png") + Le("\r\n"));
    // An empty list writes only the mark, with no line end.
    EXPECT_EQ(EncodeProjectFile({}), "\xFF\xFE");
    // é (U+00E9) is one code unit; U+1F600 is a surrogate pair, low byte first.
    EXPECT_EQ(EncodeProjectFile({"/\xC3\xA9\xF0\x9F\x98\x80"}),
              "\xFF\xFE" + Le("/") + std::string("\xE9\x00\x3D\xD8\x00\xDE", 6) + Le("\r\n"));
}

TEST(ProjectFile, ReadsEveryMarkAndLineEnd) {
    struct Case {
        const char* name;
        std::string bytes;
        Lines lines;
    };
    // A final break adds no empty line, but each further break does. In "no mark, mixed ends", the
    // CR after /b.png ends that line and the CR LF after it ends an empty one. A NUL stops
    // decoding even in the middle of a line. A lone high surrogate decodes to U+FFFD, which is EF
    // BF BD in UTF-8.
    const Case cases[] = {
        {"utf16le crlf", "\xFF\xFE" + Le("/a.jpg\r\n/b.png\r\n"), {"/a.jpg", "/b.png"}},
        {"utf16be lf", "\xFE\xFF" + Be("/a.jpg\n/b.png\n"), {"/a.jpg", "/b.png"}},
        {"utf8 mark cr, no final break", "\xEF\xBB\xBF/a.jpg\r/b.png", {"/a.jpg", "/b.png"}},
        {"no mark, mixed ends", "/a.jpg\n\r\n/b.png\r\r\n", {"/a.jpg", "", "/b.png", ""}},
        {"no mark utf8 text", "/\xC3\xA9.jpg\n", {"/\xC3\xA9.jpg"}},
        {"nul ends the text", std::string("/a.jpg\n/b.p\0ng\n/c.gif\n", 22), {"/a.jpg", "/b.p"}},
        {"utf16 nul", "\xFF\xFE" + Le(std::string("/a.jpg\r\n\0/b.png", 15)), {"/a.jpg"}},
        {"mark only", "\xFF\xFE", {}},
        {"empty file", "", {}},
        {"odd last byte ignored", "\xFF\xFE" + Le("/a") + "x", {"/a"}},
        {"lone high surrogate",
         "\xFF\xFE" + Le("/") + std::string("\x3D\xD8", 2) + Le("x"),
         {"/\xEF\xBF\xBDx"}},
        {"surrogate pair be",
         "\xFE\xFF" + std::string("\xD8\x3D\xDE\x00", 4),
         {"\xF0\x9F\x98\x80"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeProjectFile(c.bytes), c.lines) << c.name;
}

TEST(ProjectFile, EveryFileNameSurvivesTheRoundTrip) {
    // Linux names are bytes: three here are not UTF-8 (a lone continuation byte, a
    // truncated sequence, an encoded surrogate), and a name may hold CR or LF, which
    // must not split its line.
    const std::vector<fs::path> paths = {"/photos/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.jpg",
                                         "/x/\xF0\x9F\x98\x80.png",
                                         "/bad/\x80name.jpg",
                                         "/bad/\xC3",
                                         "/bad/\xED\xA0\x80.gif",
                                         "/odd/two\nlines.jpg",
                                         "/odd/\r\n.png",
                                         "/odd/cr\r"};
    Lines expected;
    for (const fs::path& p : paths)
        expected.push_back(p.native());
    // The decoded lines must equal the native byte strings, so invalid UTF-8 is carried through
    // unchanged and embedded CR or LF never splits a line.
    EXPECT_EQ(DecodeProjectFile(EncodeProjectFile(paths)), expected);
}

TEST(ProjectFile, WriteReplacesAndReadGivesTheLinesBack) {
    test::TempDir dir;
    const fs::path file = dir / "list.mvf";
    // The old content is longer than the new content, so the exact byte match below shows that
    // writing truncates the file rather than overwriting its start.
    WriteBytes(file, "old content that is longer than the new one");
    WriteProjectFile(file, {"/a.jpg", "/b.png"});
    EXPECT_EQ(ReadAll(file), EncodeProjectFile({"/a.jpg", "/b.png"}));
    EXPECT_EQ(ReadProjectFile(file), (std::vector<fs::path>{"/a.jpg", "/b.png"}));
    WriteProjectFile(file, {});
    EXPECT_EQ(ReadAll(file), "\xFF\xFE");
    EXPECT_TRUE(ReadProjectFile(file).empty());
}

TEST(ProjectFile, FailuresRaiseWithTheFileAndTheReason) {
    test::TempDir dir;
    const fs::path missingFolder = dir / "none" / "list.mvf";
    try {
        WriteProjectFile(missingFolder, {"/a.jpg"});
        ADD_FAILURE() << "no error";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + missingFolder.string() +
                                             "\". No such file or directory");
    }
    // A failed create makes no missing parent folders.
    EXPECT_FALSE(fs::exists(dir / "none"));

    try {
        ReadProjectFile(missingFolder);
        ADD_FAILURE() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file \"" + missingFolder.string() + "\". No such file or directory");
    }
    // A directory cannot be read as a project file.
    EXPECT_THROW(ReadProjectFile(dir.path()), EFOpenError);
    // A folder in the target's place stays as it was.
    fs::create_directory(dir / "taken.mvf");
    EXPECT_THROW(WriteProjectFile(dir / "taken.mvf", {"/a.jpg"}), EFCreateError);
    EXPECT_TRUE(fs::is_directory(dir / "taken.mvf"));
}

}  // namespace
}  // namespace morvane
