// The project commands as the main window runs them: its menu actions, its caption and
// the folder-import dialog that opened projects go through.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "project_fakeui.h"
#include "projectfile.h"
#include "tempdir.h"
#include "ui_fixtures.h"
#include "unit_Main.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteBytes;

class ProjectFromTheWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir / "morvane.ini") << "[General]\nUpdate=0\n";
        window = std::make_unique<Tfrm_Main>(ui, dir / "morvane.ini");
        window->show();
        QCoreApplication::processEvents();
        for (const char* name : {"b.png", "a.jpg", "scan.tiff", "folder/deep/c.gif"})
            WriteBytes(Img(name), "x");
    }
    fs::path Img(const char* name) { return dir / "img" / name; }
    void Trigger(const char* action) { window->findChild<QAction*>(action)->trigger(); }
    std::vector<fs::path> Paths() {
        std::vector<fs::path> paths;
        for (const ImageEntry& row : window->Rows())
            paths.push_back(row.FullPath);
        return paths;
    }

    test::TempDir dir;
    test::RecordingUi ui;
    std::unique_ptr<Tfrm_Main> window;
};

TEST_F(ProjectFromTheWindow, OpenSaveAndNew) {
    // A project written by another tool in UTF-8 with its mark: a folder line, a
    // four-letter TIFF extension, a path twice, a missing file.
    const fs::path other = dir / "other.mvf";
    WriteBytes(other, "\xEF\xBB\xBF" + Img("b.png").string() + "\r\n" + Img("a.jpg").string() +
                          "\r\n" + (dir / "img" / "folder").string() + "\r\n" +
                          Img("scan.tiff").string() + "\r\n" + Img("b.png").string() + "\r\n" +
                          Img("gone.jpg").string() + "\r\n");
    ui.fileAnswers = {Q(other)};
    Trigger("act_Open");
    EXPECT_EQ(Paths(),
              (std::vector<fs::path>{Img("a.jpg"), Img("b.png"), Img("folder/deep/c.gif")}));
    EXPECT_EQ(window->windowTitle(), "other.mvf - Morvane");
    EXPECT_EQ(window->ProjectPath, Q(other));

    // Save rewrites it in our own form, without a dialog.
    const size_t dialogs = ui.dialogs.size();
    Trigger("act_Save");
    EXPECT_EQ(ui.dialogs.size(), dialogs);
    EXPECT_EQ(ReadAll(other),
              EncodeProjectFile({Img("a.jpg"), Img("b.png"), Img("folder/deep/c.gif")}));

    // Save As under a new name; a plain file of the same lines opens the same rows.
    ui.fileAnswers = {Q(dir / "copy.mvf")};
    Trigger("act_SaveAs");
    EXPECT_EQ(window->windowTitle(), "copy.mvf - Morvane");
    EXPECT_EQ(ReadAll(dir / "copy.mvf"), ReadAll(other));
    WriteBytes(dir / "plain.mvf", Img("a.jpg").string() + "\n" + Img("b.png").string() + "\n" +
                                      Img("folder/deep/c.gif").string());
    ui.fileAnswers = {Q(dir / "plain.mvf")};
    Trigger("act_Open");
    EXPECT_EQ(Paths(),
              (std::vector<fs::path>{Img("a.jpg"), Img("b.png"), Img("folder/deep/c.gif")}));

    Trigger("act_New");
    EXPECT_TRUE(window->Rows().empty());
    EXPECT_EQ(window->windowTitle(), "Morvane");
    EXPECT_TRUE(window->ProjectPath.isEmpty());
    EXPECT_TRUE(ui.boxes.empty());
}

// A project whose files are all gone opens to an empty list under its own name.
TEST_F(ProjectFromTheWindow, AllFilesMissingGivesAnEmptyListWithTheName) {
    WriteBytes(dir / "old.mvf", EncodeProjectFile({dir / "gone" / "x.jpg"}));
    ui.fileAnswers = {Q(dir / "old.mvf")};
    Trigger("act_Open");
    EXPECT_TRUE(window->Rows().empty());
    EXPECT_EQ(window->windowTitle(), "old.mvf - Morvane");
    EXPECT_TRUE(ui.boxes.empty());
}

}  // namespace
}  // namespace morvane
