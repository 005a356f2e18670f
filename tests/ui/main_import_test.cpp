// The main window's ways in to the import dialog (command line, drop, paste, file and
// folder dialogs) and its two option dialogs, offscreen, with the real dialogs.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imagebuffer.h"
#include "ioframe.h"
#include "tempdir.h"
#include "ui_fixtures.h"
#include "uiservices.h"
#include "unit_CustomSize.h"
#include "unit_Main.h"
#include "unit_Settings.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Runs `act` on the modal dialog of type D as soon as it is up.
template <class D>
void WhenModal(std::function<void(D&)> act) {
    // A zero timer fires from inside the modal dialog's own exec loop, once the dialog is the
    // active modal widget; if a dialog of another type is up, act is not run.
    QTimer::singleShot(0, [act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget()))
            act(*dialog);
    });
}

class MainImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three JPEGs at three depths under "in", for searches that must reach every level.
        WriteJpeg(dir / "in" / "top.jpg", 40, 30);
        WriteJpeg(dir / "in" / "one" / "mid.jpg", 20, 10);
        WriteJpeg(dir / "in" / "one" / "two" / "deep.jpg", 8, 6);
    }

    Tfrm_Main& Make() {
        // No update request from a test: the start-up check stays off.
        std::ofstream(dir / "morvane.ini") << "[General]\nUpdate=0\n";
        // Each window reads and writes its ini in the temporary folder, never the user's.
        window = std::make_unique<Tfrm_Main>(services, dir / "morvane.ini");
        return *window;
    }

    // Waits until the list holds `count` rows and the import dialog has gone.
    testing::AssertionResult WaitForRows(size_t count) {
        // All three together: the row count reached, no import dialog open, and no paths left
        // waiting for a later run of the dialog.
        const bool done = QTest::qWaitFor(
            [&] {
                return window->Rows().size() == count && !QApplication::activeModalWidget() &&
                       window->PendingPaths.empty();
            },
            20000);
        if (done)
            return testing::AssertionSuccess();
        // On a timeout the failure message shows how far the import got.
        return testing::AssertionFailure()
               << window->Rows().size() << " rows, import dialog "
               << (QApplication::activeModalWidget() ? "open" : "closed");
    }

    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const ImageEntry& row : window->Rows())
            names.push_back(row.DisplayName);
        return names;
    }

    test::TempDir dir;
    FakeServices services;
    std::unique_ptr<Tfrm_Main> window;
};

TEST_F(MainImportTest, CommandLinePathsAreImportedWhenTheWindowIsFirstShown) {
    WriteJpeg(dir / "single.jpg", 16, 12);
    // Set before show: nothing is imported until the window is first shown, and missing.jpg adds
    // no row.
    Make().PendingPaths = {dir / "single.jpg", dir / "in", dir / "missing.jpg"};
    EXPECT_TRUE(window->Rows().empty());
    window->show();
    ASSERT_TRUE(WaitForRows(4));
    // Rows come out sorted by name, not in the order the paths were given, so single.jpg is at
    // index 2.
    EXPECT_EQ(Names(), (std::vector<std::string>{"deep.jpg", "mid.jpg", "single.jpg", "top.jpg"}));
    EXPECT_EQ(window->Rows()[2].SizeText, "16x12");
    EXPECT_EQ(window->StatusText(), "4 images");
    // Offscreen there may be no focus window at all, so that case also passes.
    EXPECT_TRUE(window->findChild<QTreeView*>("lw_Files")->hasFocus() ||
                !QApplication::focusWindow());
}

TEST_F(MainImportTest, AFolderDroppedOnTheHintIsSearchedToAnyDepth) {
    Make().show();
    QWidget* tip = window->findChild<QWidget*>("pnl_Tip");
    ASSERT_TRUE(tip && tip->isVisible());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(Q(dir / "in"))});
    const QPoint at = tip->rect().center();
    // The enter event must be accepted before the drop is sent, as with a real drag.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tip, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tip, &drop);
    ASSERT_TRUE(WaitForRows(3));
    // The hint panel hides as soon as the list has rows.
    EXPECT_FALSE(tip->isVisible());
}

TEST_F(MainImportTest, PasteTakesTheClipboardsFiles) {
    Make().show();
    // setMimeData takes ownership of the data, so it is made with new and never deleted here.
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(Q(dir / "in" / "top.jpg")),
                   QUrl::fromLocalFile(Q(dir / "in" / "one"))});
    QApplication::clipboard()->setMimeData(data);
    // Lets the window handle the clipboard change and enable Paste.
    QCoreApplication::processEvents();
    QAction* paste = window->findChild<QAction*>("act_Paste");
    ASSERT_TRUE(paste->isEnabled());
    paste->trigger();
    ASSERT_TRUE(WaitForRows(3));
    // Cleared so that later tests start with an empty clipboard.
    QApplication::clipboard()->clear();
}

TEST_F(MainImportTest, AddingAFileTwiceKeepsOneRow) {
    Make().show();
    // The file dialog will answer with this list when Add Images is triggered.
    services.Files = {Q(dir / "in" / "top.jpg")};
    QAction* add = window->findChild<QAction*>("act_AddImages");
    add->trigger();
    ASSERT_TRUE(WaitForRows(1));
    // top.jpg again together with mid.jpg: only mid.jpg is new, so there are two rows.
    services.Files = {Q(dir / "in" / "top.jpg"), Q(dir / "in" / "one" / "mid.jpg")};
    add->trigger();
    ASSERT_TRUE(WaitForRows(2));
    EXPECT_EQ(Names(), (std::vector<std::string>{"mid.jpg", "top.jpg"}));

    // The folder holds top, mid and deep; only deep.jpg is new, which makes three rows.
    services.Folder = Q(dir / "in");
    window->findChild<QAction*>("act_AddFolder")->trigger();
    EXPECT_EQ(services.LastCaption, "Select a directory containing photos.");
    ASSERT_TRUE(WaitForRows(3));
}

TEST_F(MainImportTest, SettingsButtonOpensThePageOfTheChosenFormat) {
    Make().show();
    auto* formats = window->findChild<QComboBox*>("cb_Convert");
    struct Case {
        int Format;  // -1: the menu command
        SettingsPage Page;
    };
    // Format index to page: 3 opens GIF, 0 JPEG and 4 TIFF, while the menu command opens General.
    for (Case c : {Case{3, SettingsPage::GIF}, Case{0, SettingsPage::JPEG},
                   Case{4, SettingsPage::TIFF}, Case{-1, SettingsPage::General}}) {
        // Stays -100 if no settings dialog came up.
        int shown = -100;
        // Set up before the click, because the click blocks in exec until the dialog is rejected.
        WhenModal<Tfrm_Settings>([&](Tfrm_Settings& dialog) {
            shown = dialog.findChild<QTabWidget*>("pc_Settings")->currentIndex();
            dialog.reject();
        });
        if (c.Format >= 0) {
            formats->setCurrentIndex(c.Format);
            window->findChild<QAbstractButton*>("btn_Options")->click();
        } else {
            window->findChild<QAction*>("act_OutputSettings")->trigger();
        }
        EXPECT_EQ(shown, int(c.Page)) << c.Format;
    }
}

TEST_F(MainImportTest, CustomSizeSelectsTheCustomPresetAndSetsTheTarget) {
    Make().show();
    auto* presets = window->findChild<QComboBox*>("cb_Resize");
    auto openSize = [&](std::function<void(Tfrm_Size&)> act) {
        WhenModal<Tfrm_Size>(act);
        window->findChild<QAbstractButton*>("btn_Resize")->click();
    };
    openSize([](Tfrm_Size& dialog) {
        dialog.findChild<QSpinBox*>("num_Width")->setValue(900);
        dialog.findChild<QPushButton*>("btn_Cancel")->click();
    });
    // Cancel: the preset stays at index 3 and the target at 640.
    EXPECT_EQ(presets->currentIndex(), 3);
    EXPECT_EQ(window->Settings().TargetWidth, 640);

    openSize([](Tfrm_Size& dialog) {
        dialog.findChild<QSpinBox*>("num_Width")->setValue(800);
        dialog.findChild<QSpinBox*>("num_Height")->setValue(600);
        dialog.findChild<QPushButton*>("btn_OK")->click();
    });
    // OK: the custom entry at index 8 is selected, and its text and the target follow the 800x600
    // entered.
    EXPECT_EQ(presets->currentIndex(), 8);
    EXPECT_EQ(presets->currentText(), "800x600 (Custom size)");
    EXPECT_EQ(window->Settings().TargetWidth, 800);
    EXPECT_EQ(window->Settings().TargetHeight, 600);
}

}  // namespace
}  // namespace morvane
