// The update check, the About box and the help command as the main window runs them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <memory>

#include "project_fakeui.h"
#include "tempdir.h"
#include "unit_About.h"
#include "unit_Main.h"
#include "update_server.h"
#include "updatechecker.h"

namespace morvane {
namespace {

class UpdateFromTheWindow : public ::testing::Test {
  protected:
    // A window whose settings file holds `update`, asking `server`; not shown yet.
    Tfrm_Main& Make(bool update, const test::UpdateServer& server) {
        std::ofstream(dir / "morvane.ini") << "[General]\nUpdate=" << (update ? 1 : 0) << "\n";
        window = std::make_unique<Tfrm_Main>(ui, dir / "morvane.ini");
        checker = window->findChild<UpdateChecker*>("web_Update");
        EXPECT_NE(checker, nullptr);
        checker->SetHost(server.Host());
        finished = std::make_unique<QSignalSpy>(checker, &UpdateChecker::requestFinished);
        return *window;
    }

    test::TempDir dir;
    test::RecordingUi ui;
    std::unique_ptr<Tfrm_Main> window;
    UpdateChecker* checker = nullptr;
    std::unique_ptr<QSignalSpy> finished;
};

TEST_F(UpdateFromTheWindow, StartUpAsksOnceHalfASecondAfterShowingOnlyWithTheSettingOn) {
    for (bool update : {false, true}) {
        SCOPED_TRACE(update);
        test::UpdateServer server(200, "1.1.0");
        ui.boxes.clear();
        Make(update, server).show();
        QTest::qWait(250);
        EXPECT_TRUE(server.requests.empty());  // not before 500 ms
        if (update) {
            ASSERT_TRUE(test::WaitForRequests(*finished, 1));
        }
        QTest::qWait(700);
        EXPECT_EQ(server.requests.size(), update ? 1u : 0u);
        EXPECT_TRUE(ui.boxes.empty());  // the same version is not news at start-up

        // The menu command works whatever the setting.
        window->findChild<QAction*>("act_CheckForUpdate")->trigger();
        ASSERT_TRUE(test::WaitForRequests(*finished, update ? 2 : 1));
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].title, "Update");
        EXPECT_EQ(ui.boxes[0].text, "No update available.");
    }
}

TEST_F(UpdateFromTheWindow, AboutAndHelpFromTheHelpMenu) {
    test::UpdateServer server;
    Make(false, server).show();

    // About...: a modal box over the window, closed here with Esc.
    QString caption;
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(qobject_cast<Tfrm_About*>(modal), nullptr);
        EXPECT_EQ(modal->parentWidget(), window.get());
        caption = modal->windowTitle();
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    QTimer::singleShot(3000, window.get(), [] {  // a failing case ends too
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    window->findChild<QAction*>("act_About")->trigger();
    EXPECT_EQ(caption, "About");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Help (F1): the test program's folder has no help page.
    window->findChild<QAction*>("act_Help")->trigger();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].title, "Information");
    EXPECT_EQ(ui.boxes[0].text, "The help file is not found. Please re-install the program.");
}

}  // namespace
}  // namespace morvane
