/*
 * Drives ProjectCommands against a FakeWindow and a RecordingUi instead of the real main window.
 * Scripted file answers stand for what the user picks. Each test checks the bytes written against
 * EncodeProjectFile, the rows and project path the hooks leave behind, what was imported, and any
 * error box shown. Rows reach the fake through the real FolderImport, so the import, not the test,
 * decides which lines of a project become rows.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "importer.h"
#include "project_fakeui.h"
#include "projectcommands.h"
#include "projectfile.h"
#include "tempdir.h"
#include "ui_fixtures.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteBytes;

// The main window as the commands see it: a sorted list of rows, filled through the
// import's two phases as the folder-import dialog runs them. (The real window's caption
// and import dialog are in project_main_test.cpp.)
struct FakeWindow {
    // Parent widget handed to ProjectCommands; it is never shown.
    QWidget widget;
    std::vector<ImageEntry> rows;
    // Every path list passed to ImportPaths, in call order, including the lists from AddRows.
    std::vector<std::vector<fs::path>> imports;
    // Counts RemoveAllRows calls, so a test can tell whether Open cleared the list.
    int removals = 0;
    fs::path project;

    ProjectWindowHooks Hooks() {
        ProjectWindowHooks hooks;
        // Each lambda captures this. The hooks therefore stay valid only while this FakeWindow
        // lives, and they always see its current rows and project.
        hooks.RowPaths = [this] {
            std::vector<fs::path> paths;
            for (const ImageEntry& row : rows)
                paths.push_back(row.FullPath);
            return paths;
        };
        hooks.RemoveAllRows = [this] {
            rows.clear();
            ++removals;
        };
        hooks.ImportPaths = [this](std::vector<fs::path> paths) {
            imports.push_back(paths);
            FolderImport import;
            import.Search(paths);
            // Every file gets the same size text, so no image is decoded.
            const auto size = [](const fs::path&) { return std::string("4x3"); };
            // InsertSorted keeps rows ordered, which is why adding b.png then a.jpg gives back
            // a.jpg, b.png.
            const auto add = [this](ImageEntry entry) { InsertSorted(rows, std::move(entry)); };
            import.Add(rows, size, add);
        };
        hooks.ProjectPath = [this] { return project; };
        hooks.SetProjectPath = [this](const fs::path& path) { project = path; };
        return hooks;
    }
    std::vector<fs::path> Paths() { return Hooks().RowPaths(); }
};

class ProjectCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"b.png", "a.jpg", "scan.tiff", "folder/deep/c.gif"})
            WriteBytes(dir / "img" / name, "x");
    }
    void AddRows(const std::vector<fs::path>& paths) { window.Hooks().ImportPaths(paths); }
    fs::path Img(const char* name) { return dir / "img" / name; }

    test::TempDir dir;
    test::RecordingUi ui;
    FakeWindow window;
    // Built from window.Hooks(), so it relies on ui and window being declared, and therefore
    // constructed, before it.
    ProjectCommands commands{ui, &window.widget, window.Hooks()};
};

TEST_F(ProjectCommandsTest, SaveAsWritesTheRowsAndNamesTheWindow) {
    AddRows({Img("b.png"), Img("a.jpg")});
    // The fake returns the name exactly as typed, so the .mvf checked below is added by SaveAs
    // itself.
    ui.fileAnswers = {Q(dir / "two")};  // typed without extension
    commands.SaveAs();

    ASSERT_EQ(ui.dialogs.size(), 1u);
    EXPECT_TRUE(ui.dialogs[0].save);
    EXPECT_EQ(ui.dialogs[0].filter, "Morvane File (*.mvf)");
    EXPECT_EQ(ui.dialogs[0].defaultSuffix, "mvf");
    EXPECT_TRUE(ui.dialogs[0].proposed.isEmpty());  // no project yet
    EXPECT_EQ(window.project, dir / "two.mvf");
    // Rows are saved in their sorted order, not in the order they were added.
    EXPECT_EQ(ReadAll(dir / "two.mvf"), EncodeProjectFile({Img("a.jpg"), Img("b.png")}));
    EXPECT_TRUE(ui.boxes.empty());

    // Save As again proposes the project's own file; a cancelled dialog changes nothing.
    commands.SaveAs();
    // This second call found fileAnswers empty, so the fake answered as a cancelled dialog.
    EXPECT_EQ(ui.dialogs.back().proposed, Q(dir / "two.mvf"));
    EXPECT_EQ(window.project, dir / "two.mvf");
}

// The lines a project may hold, in each form a project file may come in: every form
// opens the same rows, as the import sees them.
TEST_F(ProjectCommandsTest, OpenImportsTheLinesOfEveryEncoding) {
    // The final empty string adds a trailing blank line to each hand-written form.
    const std::vector<std::string> lines = {Img("b.png").string(),
                                            Img("a.jpg").string(),
                                            (dir / "img" / "folder").string(),
                                            Img("scan.tiff").string(),
                                            Img("A.JPG").string(),
                                            Img("gone.jpg").string(),
                                            ""};
    std::string plain, utf8;
    for (const std::string& line : lines)
        plain += line + "\n";
    utf8 = "\xEF\xBB\xBF" + plain;
    std::vector<fs::path> linePaths(lines.begin(), lines.end());
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"ours", EncodeProjectFile(linePaths)}, {"utf8 with mark", utf8}, {"plain", plain}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.rows.clear();
        // This old row has to go: Open calls RemoveAllRows exactly once and shows no box, even
        // though the list was not empty.
        AddRows({Img("b.png")});  // dropped by Open, without a question
        const fs::path file = dir / (std::string(c.name) + ".mvf");
        WriteBytes(file, c.bytes);
        ui.fileAnswers = {Q(file)};
        const int removalsBefore = window.removals;
        commands.Open();

        EXPECT_EQ(window.removals, removalsBefore + 1);
        // Every form hands the import the same lines, blank line included, with nothing filtered
        // out.
        EXPECT_EQ(window.imports.back(), linePaths);
        // Only three rows come out. The folder line yields the file beneath it, while scan.tiff,
        // A.JPG, gone.jpg and the blank line give none, even though scan.tiff exists on disk.
        EXPECT_EQ(window.Paths(),
                  (std::vector<fs::path>{Img("a.jpg"), Img("b.png"), Img("folder/deep/c.gif")}));
        EXPECT_EQ(window.project, file);
        EXPECT_TRUE(ui.boxes.empty());
    }
    EXPECT_EQ(ui.dialogs.back().filter, "Morvane File (*.mvf)");
    EXPECT_EQ(ui.dialogs.back().defaultSuffix, "mvf");
    EXPECT_FALSE(ui.dialogs.back().save);
}

TEST_F(ProjectCommandsTest, SaveAfterOpenRewritesTheProjectWithoutADialog) {
    const fs::path file = dir / "list.mvf";
    // A single CRLF-ended line in a foreign form, which Save then rewrites in EncodeProjectFile's
    // form.
    WriteBytes(file, Img("a.jpg").string() + "\r\n");
    ui.fileAnswers = {Q(file)};
    commands.Open();
    AddRows({Img("b.png")});
    const size_t dialogs = ui.dialogs.size();
    commands.Save();
    EXPECT_EQ(ui.dialogs.size(), dialogs);
    EXPECT_EQ(ReadAll(file), EncodeProjectFile({Img("a.jpg"), Img("b.png")}));

    // Save without a project is Save As.
    commands.New();
    EXPECT_TRUE(window.project.empty());
    EXPECT_TRUE(window.rows.empty());
    ui.fileAnswers = {Q(dir / "new.mvf")};
    commands.Save();
    EXPECT_EQ(ui.dialogs.size(), dialogs + 1);
    // Saving an empty list still writes a file, and these two bytes are all it holds.
    EXPECT_EQ(ReadAll(dir / "new.mvf"), "\xFF\xFE");
}

TEST_F(ProjectCommandsTest, OpenCancelledOrMissingChangesNothing) {
    AddRows({Img("a.jpg")});
    // A cancelled dialog, a missing file, and a missing name without extension: none of them
    // removes rows or sets a project.
    for (const QString& answer : {QString(), Q(dir / "none.mvf"), Q(dir / "none")}) {
        ui.fileAnswers = {answer};
        commands.Open();
        EXPECT_EQ(window.removals, 0);
        EXPECT_EQ(window.rows.size(), 1u);
        EXPECT_TRUE(window.project.empty());
    }
    // A name typed without extension finds the project.
    WriteBytes(dir / "typed.mvf", Img("b.png").string());
    ui.fileAnswers = {Q(dir / "typed")};
    commands.Open();
    EXPECT_EQ(window.project, dir / "typed.mvf");
    EXPECT_EQ(window.Paths(), std::vector<fs::path>{Img("b.png")});
}

TEST_F(ProjectCommandsTest, FailuresShowAnErrorBox) {
    // Writing: the caption and ProjectPath have already changed.
    AddRows({Img("a.jpg")});
    // The parent folder does not exist, so creating the file fails.
    const fs::path unwritable = dir / "missing" / "list.mvf";
    ui.fileAnswers = {Q(unwritable)};
    commands.SaveAs();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(ui.boxes[0].title, "Morvane");
    EXPECT_EQ(ui.boxes[0].text,
              "Cannot create file \"" + Q(unwritable) + "\". No such file or directory");
    EXPECT_EQ(window.project, unwritable);

    // Reading: the list has already been emptied; the project stays what it was.
    fs::create_directory(dir / "folder.mvf");
    ui.fileAnswers = {Q(dir / "folder.mvf")};
    commands.Open();
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[1].icon, QMessageBox::Critical);
    EXPECT_TRUE(ui.boxes[1].text.startsWith("Cannot open file \"" + Q(dir / "folder.mvf")));
    EXPECT_TRUE(window.rows.empty());
    EXPECT_EQ(window.project, unwritable);
    EXPECT_TRUE(window.imports.size() == 1);  // only AddRows imported
}

}  // namespace
}  // namespace morvane
