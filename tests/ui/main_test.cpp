// The main window offscreen: the list and its commands, the task controls, a job run
// from the window, and the settings written on close. Message boxes, file dialogs and
// shell verbs go to a fake that answers at once.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktopservices.h"
#include "imagebuffer.h"
#include "imagefilefilter.h"
#include "ioframe.h"
#include "shellfiles.h"
#include "tempdir.h"
#include "thumbnail.h"
#include "ui_fixtures.h"
#include "uiservices.h"
#include "unit_Main.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first; binary mode writes the bytes exactly as given.
void WriteFile(const fs::path& file, const std::string& bytes = "data") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// DisplayName is the bare file name; the size text defaults to "10x10" and the file need not
// exist, since AddRow is given the entry directly.
ImageEntry Row(const fs::path& file, std::string size = "10x10") {
    return {file.filename().string(), std::move(size), file};
}

// One paragraph of the log, with the colour the window gave it.
struct LogLine {
    std::string Text;
    QColor Colour;
    friend bool operator==(const LogLine& a, const LogLine& b) {
        return a.Text == b.Text && a.Colour == b.Colour;
    }
};

// Lets gtest print a LogLine in failure messages.
std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << '"' << line.Text << "\" " << line.Colour.name().toStdString();
}

// The colours the log lines are compared against: black for plain lines, green for success, red
// for errors.
const QColor kBlack(0, 0, 0), kGreen(0, 128, 0), kRed(255, 0, 0);

class MainWindowTest : public ::testing::Test {
  protected:
    // US English fixes number formatting and name collation for every test; TearDown restores the
    // C locale.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override {
        // The window is destroyed before the locale is reset, so it never runs under the wrong
        // locale.
        window.reset();
        QLocale::setDefault(QLocale::c());
    }

    Tfrm_Main& Open() {
        // No update request from a test: the start-up check stays off.
        if (!fs::exists(dir / "morvane.ini"))
            WriteFile(dir / "morvane.ini", "[General]\nUpdate=0\n");
        // An ini the test wrote beforehand is kept, because the default one is written only when
        // none exists.
        window = std::make_unique<Tfrm_Main>(services, dir / "morvane.ini");
        window->show();
        // Lets the show and any deferred set-up run before the test looks at widgets.
        QCoreApplication::processEvents();
        return *window;
    }

    template <class T = QWidget>
    T* Find(const char* name) {
        T* child = window->findChild<T*>(name);
        // A missing child is reported by name, and the null pointer is still returned.
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QAction* Action(const char* name) { return Find<QAction>(name); }

    void Select(std::initializer_list<int> rows) {
        auto* list = Find<QTreeView>("lw_Files");
        // Clearing first makes the selection exactly the rows given; the selection model is used
        // directly, so no click or key is involved.
        list->clearSelection();
        for (int row : rows) {
            list->selectionModel()->select(list->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const ImageEntry& row : window->Rows())
            names.push_back(row.DisplayName);
        return names;
    }

    std::vector<LogLine> Log() {
        std::vector<LogLine> lines;
        QTextDocument* document = Find<QPlainTextEdit>("log_Main")->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            // Takes the foreground colour of the block's first fragment as the colour of the whole
            // line.
            QColor colour = block.begin().fragment().charFormat().foreground().color();
            lines.push_back({block.text().toStdString(), colour});
        }
        return lines;
    }

    test::TempDir dir;
    FakeServices services;
    std::unique_ptr<Tfrm_Main> window;
};

TEST_F(MainWindowTest, EmptyListShowsTheHintAndDisablesTheListCommands) {
    Open();
    EXPECT_TRUE(Find("pnl_Tip")->isVisible());
    EXPECT_EQ(Find<QLabel>("lbl_Note")->text(),
              "To add images use the Add button.\nYou can also drag images from Windows "
              "Explorer.");
    // With no rows the status is empty rather than "0 images".
    EXPECT_EQ(window->StatusText(), "");
    for (const char* name :
         {"act_Process", "act_DeleteAll", "act_SelectAll", "act_Delete", "act_Properties"}) {
        EXPECT_FALSE(Action(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(Find("btn_Start")->isEnabled());
    EXPECT_TRUE(Find("pnl_PreviewTip")->isVisible());

    // One row is enough to hide the hint and to enable processing.
    window->AddRow(Row(dir / "one.jpg"));
    EXPECT_FALSE(Find("pnl_Tip")->isVisible());
    EXPECT_EQ(window->StatusText(), "1 image");
    EXPECT_TRUE(Action("act_Process")->isEnabled());
    EXPECT_TRUE(Find("btn_Start")->isEnabled());
}

TEST_F(MainWindowTest, StatusCountsRowsAndSelectionAndTwoSelectedShowNoPreview) {
    Open();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        WriteJpeg(dir / name, 32, 24);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        window->AddRow(Row(dir / name));
    EXPECT_EQ(window->StatusText(), "3 images");

    Select({0, 2});
    // The status gives the count, then the selection in brackets.
    EXPECT_EQ(window->StatusText(), "3 images (2 selected)");
    EXPECT_TRUE(Action("act_Delete")->isEnabled());
    EXPECT_TRUE(Action("act_Properties")->isEnabled());
    // With two rows selected no preview is loaded: the path stays empty and the hint stays shown.
    window->UpdatePreview();
    EXPECT_FALSE(window->PreviewBusy());
    EXPECT_TRUE(window->PreviewPath().empty());
    EXPECT_TRUE(Find("pnl_PreviewTip")->isVisible());
}

TEST_F(MainWindowTest, OneSelectedRowGetsAPreviewFromTheWorker) {
    Open();
    WriteJpeg(dir / "photo.jpg", 64, 48);
    WriteFile(dir / "broken.jpg", "not an image");
    window->AddRow(Row(dir / "photo.jpg"));
    window->AddRow(Row(dir / "broken.jpg"));
    auto* view = Find<ThumbnailView>("img_Main");

    // Rows are sorted by name, so broken.jpg is row 0 and photo.jpg is row 1.
    Select({1});
    window->UpdatePreview();
    // The preview loads on a worker, and PreviewBusy turns false once the result is back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->PreviewBusy(); }, 10000));
    EXPECT_EQ(window->PreviewPath(), dir / "photo.jpg");
    ASSERT_FALSE(view->Image().isNull());
    EXPECT_FALSE(Find("pnl_PreviewTip")->isVisible());

    // A file that cannot be read leaves the pane with its hint.
    Select({0});
    window->UpdatePreview();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->PreviewBusy(); }, 10000));
    EXPECT_TRUE(view->Image().isNull());
    EXPECT_TRUE(Find("pnl_PreviewTip")->isVisible());

    // An arrow key in the list moves the selection, and its release the preview.
    auto* list = Find<QTreeView>("lw_Files");
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    // From broken.jpg at row 0, Down selects photo.jpg, and the key's release loads it.
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->PreviewBusy(); }, 10000));
    EXPECT_EQ(window->StatusText(), "2 images (1 selected)");
    EXPECT_EQ(window->PreviewPath(), dir / "photo.jpg");
    EXPECT_FALSE(view->Image().isNull());

    Select({0, 1});
    window->UpdatePreview();
    // With two rows selected the preview is cleared at once, so there is nothing to wait for.
    EXPECT_TRUE(window->PreviewPath().empty());
    EXPECT_TRUE(view->Image().isNull());
}

TEST_F(MainWindowTest, RowsFollowTheLocaleOrderWhateverTheOrderAdded) {
    // The C locale collates by code point; the window still puts case after the letter.
    for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::c()}) {
        // Each pass opens a new window under that locale; Open replaces the previous one.
        QLocale::setDefault(locale);
        Open();
        for (const char* name : {"b.jpg", "A.png", "a.gif"})
            window->AddRow(Row(dir / "x" / name));
        // Under both locales "a.gif" comes before "A.png", which comes before "b.jpg".
        EXPECT_EQ(Names(), (std::vector<std::string>{"a.gif", "A.png", "b.jpg"}))
            << locale.name().toStdString();
    }
}

TEST_F(MainWindowTest, DeleteRemovesTheSelectedRowsAndDeleteAllTheRest) {
    Open();
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        window->AddRow(Row(dir / name));
    // Rows 0 and 2 are a.jpg and c.jpg, which leaves b.jpg and d.jpg.
    Select({0, 2});
    Action("act_Delete")->trigger();
    EXPECT_EQ(Names(), (std::vector<std::string>{"b.jpg", "d.jpg"}));
    EXPECT_EQ(window->StatusText(), "2 images");

    Select({0, 1});
    Action("act_Delete")->trigger();
    EXPECT_TRUE(window->Rows().empty());

    window->AddRow(Row(dir / "e.jpg"));
    Action("act_SelectAll")->trigger();
    // Select All on a single row: the singular form is used for both counts.
    EXPECT_EQ(window->StatusText(), "1 image (1 selected)");
    Action("act_DeleteAll")->trigger();
    EXPECT_TRUE(window->Rows().empty());
    // The hint comes back once the list is empty again.
    EXPECT_TRUE(Find("pnl_Tip")->isVisible());
}

TEST_F(MainWindowTest, PropertiesOnlyForAFileThatStillExists) {
    Open();
    WriteFile(dir / "kept.jpg");
    WriteFile(dir / "gone.jpg");
    window->AddRow(Row(dir / "gone.jpg"));
    window->AddRow(Row(dir / "kept.jpg"));
    // Removed after being listed; by name order gone.jpg is row 0 and kept.jpg is row 1.
    fs::remove(dir / "gone.jpg");

    Select({0});
    Action("act_Properties")->trigger();
    // For a missing file no property sheet is requested.
    EXPECT_TRUE(services.Properties.isEmpty());

    Select({1, 0});
    Action("act_Properties")->trigger();  // the first selected row is the missing one
    EXPECT_TRUE(services.Properties.isEmpty());

    Select({1});
    Action("act_Properties")->trigger();
    // The request carries the file's full path as a string.
    EXPECT_EQ(services.Properties,
              QStringList{QString::fromStdString((dir / "kept.jpg").string())});
}

TEST_F(MainWindowTest, EnterOpensTheFirstSelectedFile) {
    Open();
    window->AddRow(Row(dir / "a.jpg"));
    window->AddRow(Row(dir / "b.jpg"));
    Select({1});
    auto* list = Find<QTreeView>("lw_Files");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // Return in the list opens the selected row through OpenUrl.
    EXPECT_EQ(services.Opened, QStringList{QString::fromStdString((dir / "b.jpg").string())});
}

// Enter that confirms a dialog goes down in the dialog and comes up in the list once the
// dialog has closed: that release alone must not open the selected file. The keys go
// through the window system, so they reach whichever widget has the focus.
TEST_F(MainWindowTest, EnterThatConfirmsADialogOpensNothing) {
    Open();
    window->AddRow(Row(dir / "a.jpg"));
    Select({0});
    auto* list = Find<QTreeView>("lw_Files");
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"Output Settings", [&] { Action("act_OutputSettings")->trigger(); }},
        {"Edit custom size", [&] { Find<QAbstractButton>("btn_Resize")->click(); }},
    };
    for (const Case& c : cases) {
        bool confirmed = false;
        // Runs inside the dialog's exec: it presses Return on the dialog's window, and that press
        // alone must close the dialog.
        QTimer::singleShot(0, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr) << c.name;
            QTest::keyPress(dialog->windowHandle(), Qt::Key_Return);
            confirmed = !dialog->isVisible();
        });
        c.open();
        EXPECT_TRUE(confirmed) << c.name;
        // The desktop gives the window and the list their focus back.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get())) << c.name;
        list->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), list) << c.name;
        // Only the release reaches the list, and it must not open a.jpg.
        QTest::keyRelease(window->windowHandle(), Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_TRUE(services.Opened.isEmpty()) << c.name;
    }
    // A whole press and release in the list still opens the file.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(services.Opened, QStringList{QString::fromStdString((dir / "a.jpg").string())});
}

TEST_F(MainWindowTest, TaskCheckBoxesSwitchTheirControlsAndIndicators) {
    Open();
    struct Task {
        const char* Check;
        const char* Indicator;
        std::vector<const char*> Controls;
        // Pointer to the JobSettings flag that the check box drives.
        bool JobSettings::*Field;
    };
    const Task tasks[] = {
        {"chk_Resize", "img_Resize", {"cb_Resize", "btn_Resize"}, &JobSettings::Resize},
        {"chk_Convert", "img_Convert", {"cb_Convert", "btn_Options"}, &JobSettings::Convert},
        {"chk_Rename", "img_Rename", {"txt_Rename"}, &JobSettings::Rename},
        {"chk_Watermark",
         "img_Watermark",
         {"txt_Watermark", "btn_TextOptions"},
         &JobSettings::Watermark},
    };
    for (const Task& task : tasks) {
        auto* check = Find<QCheckBox>(task.Check);
        // Off, on and off again: each switch is checked, and the box ends off.
        for (bool on : {false, true, false}) {
            check->setChecked(on);
            for (const char* control : task.Controls)
                EXPECT_EQ(Find(control)->isEnabled(), on) << control;
            // The indicator reflects the box through its "checked" property.
            EXPECT_EQ(Find(task.Indicator)->property("checked").toBool(), on) << task.Indicator;
            EXPECT_EQ(window->Settings().*task.Field, on) << task.Check;
        }
    }
}

TEST_F(MainWindowTest, SettingsFileSetsTheControlsAndEveryCloseWritesThemBack) {
    // ResizeItem=8 together with CustomWidth and CustomHeight selects the custom preset; Resize=0
    // turns that task off.
    WriteFile(dir / "morvane.ini",
              "[General]\nOutput=/tmp/out\nResizeItem=8\nConvertItem=3\nRenameText=img\n"
              "Resize=0\nConvert=1\nRename=1\nCustomWidth=800\nCustomHeight=600\nUpdate=0\n");
    Open();
    EXPECT_EQ(Find<QLineEdit>("txt_Output")->text(), "/tmp/out");
    EXPECT_EQ(Find<QComboBox>("cb_Resize")->currentText(), "800x600 (Custom size)");
    EXPECT_EQ(Find<QComboBox>("cb_Convert")->currentText(), "GIF Format (*.gif)");
    EXPECT_EQ(Find<QLineEdit>("txt_Rename")->text(), "img");
    EXPECT_FALSE(Find<QCheckBox>("chk_Resize")->isChecked());
    // An unchecked task disables its controls from the start.
    EXPECT_FALSE(Find("cb_Resize")->isEnabled());
    EXPECT_TRUE(Find<QCheckBox>("chk_Rename")->isChecked());
    EXPECT_FALSE(Action("act_UpdateOnStartup")->isChecked());
    // Shown: the target of the chosen preset.
    EXPECT_EQ(window->Settings().TargetWidth, 800);
    EXPECT_EQ(window->Settings().TargetHeight, 600);

    Find<QComboBox>("cb_Convert")->setCurrentIndex(1);
    Find<QLineEdit>("txt_Rename")->setText("pic");
    // close() writes the settings, and LoadSettings reads them back from the same file.
    EXPECT_TRUE(window->close());
    JobSettings stored;
    LoadSettings(stored, dir / "morvane.ini");
    EXPECT_EQ(stored.ConvertItem, 1);
    EXPECT_EQ(stored.RenameText, "pic");
    EXPECT_EQ(stored.Output, "/tmp/out");
    // Values not touched in the window are written back unchanged.
    EXPECT_EQ(stored.ResizeItem, 8);

    // Closing again rewrites the file, unchanged or not.
    fs::remove(dir / "morvane.ini");
    window->show();
    window->close();
    // A second close writes the file again even though nothing changed.
    EXPECT_TRUE(fs::exists(dir / "morvane.ini"));
}

TEST_F(MainWindowTest, StartUpUpdateCheckIsScheduledOnlyWhenSwitchedOn) {
    for (bool update : {true, false}) {
        WriteFile(dir / "morvane.ini", update ? "[General]\nUpdate=1\n" : "[General]\nUpdate=0\n");
        Open();
        auto* timer = window->findChild<QTimer*>("tmr_Update");
        ASSERT_NE(timer, nullptr);
        // The timer runs only when Update=1, while its 500 ms interval is set either way.
        EXPECT_EQ(timer->isActive(), update);
        EXPECT_EQ(timer->interval(), 500);
        timer->stop();  // no request leaves a test
        EXPECT_EQ(Action("act_UpdateOnStartup")->isChecked(), update);
    }
}

TEST_F(MainWindowTest, RestoreDefaultsAsksFirst) {
    Open();
    auto* presets = Find<QComboBox>("cb_Resize");
    presets->setCurrentIndex(6);
    // setCurrentIndex does not emit activated, so the signal is invoked by hand to run the
    // window's handler as a user's choice would; this makes the target 800.
    QMetaObject::invokeMethod(presets, "activated", Q_ARG(int, 6));
    window->Settings().Opacity = 100;
    EXPECT_EQ(window->Settings().TargetWidth, 800);

    // Answering No: exactly one question is asked, and the preset stays at index 6.
    services.Answer = QMessageBox::No;
    Action("act_RestoreDefaults")->trigger();
    ASSERT_EQ(services.Messages.size(), 1u);
    EXPECT_EQ(services.Messages[0].Title, "Morvane");
    EXPECT_EQ(services.Messages[0].Text, "Are you sure you want to restore default settings?");
    EXPECT_EQ(presets->currentIndex(), 6);

    // Answering Yes: the preset returns to 640x480, and Opacity is still 100.
    services.Answer = QMessageBox::Yes;
    Action("act_RestoreDefaults")->trigger();
    EXPECT_EQ(presets->currentText(), "640x480 (Facebook, Odnoklassniki)");
    EXPECT_EQ(window->Settings().TargetWidth, 640);
    EXPECT_EQ(window->Settings().Opacity, 100);
}

TEST_F(MainWindowTest, NoTaskOnlyWarns) {
    Open();
    window->AddRow(Row(dir / "a.jpg"));
    for (const char* name : {"chk_Resize", "chk_Convert", "chk_Rename", "chk_Watermark"})
        Find<QCheckBox>(name)->setChecked(false);
    // With all four tasks off, Process only warns, and the window stays in Editing with its
    // project panel shown.
    Action("act_Process")->trigger();
    ASSERT_EQ(services.Messages.size(), 1u);
    EXPECT_EQ(services.Messages[0].Title, "Warning");
    EXPECT_EQ(services.Messages[0].Icon, QMessageBox::Warning);
    EXPECT_EQ(services.Messages[0].Text,
              "Select at least one task: resize, convert, rename or add watermark.");
    EXPECT_EQ(window->CurrentState(), Tfrm_Main::State::Editing);
    EXPECT_TRUE(Find("pnl_Project")->isVisible());
}

TEST_F(MainWindowTest, AJobShowsItsColouredLinesAndAdvanceReturnsToTheList) {
    Open();
    const fs::path out = dir / "out";
    fs::create_directories(out);
    WriteFile(dir / "in" / "a.jpg", "first");
    WriteFile(dir / "in" / "b.jpg", "second");
    window->AddRow(Row(dir / "in" / "a.jpg"));
    window->AddRow(Row(dir / "in" / "b.jpg"));
    fs::remove(dir / "in" / "b.jpg");  // its copy fails
    // Selected before the run; the status after the start shows that the selection was cleared.
    Select({0});

    Find<QLineEdit>("txt_Output")->setText(QString::fromStdString(out.string()));
    Find<QCheckBox>("chk_Resize")->setChecked(false);
    Find<QCheckBox>("chk_Convert")->setChecked(false);
    // Rename is the only task, so the job copies files under the new names.
    Find<QCheckBox>("chk_Rename")->setChecked(true);
    Find<QLineEdit>("txt_Rename")->setText("img");

    Action("act_Process")->trigger();
    // Starting the job swaps the project panel for the log.
    EXPECT_FALSE(Find("pnl_Project")->isVisible());
    EXPECT_TRUE(Find("pnl_Log")->isVisible());
    EXPECT_EQ(window->StatusText(), "2 images");  // the selection was cleared
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->CurrentState() == Tfrm_Main::State::Finished; }, 20000));

    const std::string folder = out.string();
    std::vector<LogLine> log = Log();
    ASSERT_FALSE(log.empty());
    // The seconds depend on the machine's load; the line's form does not.
    EXPECT_TRUE(QRegularExpression("^Done in \\d+ seconds\\.$")
                    .match(QString::fromStdString(log.back().Text))
                    .hasMatch())
        << log.back();
    EXPECT_EQ(log.back().Colour, kBlack);
    log.pop_back();
    // In order: the tasks, the folder check, the start, then one line per row numbered from 01;
    // the closing time line was removed above.
    EXPECT_EQ(log, (std::vector<LogLine>{
                       {"Tasks:", kBlack},
                       {" - Rename images", kBlack},
                       {"Looking for directory " + folder + "... Found", kGreen},
                       {"Process started...", kBlack},
                       {"[01] Processing a.jpg... OK", kGreen},
                       {"[02] Processing b.jpg... Error", kRed},
                   }));
    // The rename gives "img" plus the row number with the source extension.
    EXPECT_TRUE(fs::exists(out / "img1.jpg"));
    auto* progress = Find<QProgressBar>("prg_Main");
    EXPECT_EQ(progress->value(), progress->maximum());
    // The bar's maximum is the row count, and it ends full even though one row failed.
    EXPECT_EQ(progress->maximum(), 2);

    // Finished: the menus stay off until "Advance".
    auto* advance = Find<QPushButton>("btn_Process");
    EXPECT_TRUE(advance->isEnabled());
    EXPECT_TRUE(advance->isDefault());
    EXPECT_FALSE(Find("btn_Cancel")->isEnabled());
    EXPECT_TRUE(Find("btn_OpenFolder")->isEnabled());
    EXPECT_FALSE(Action("act_AddImages")->isEnabled());
    EXPECT_FALSE(Find("tlb_Main")->isEnabled());

    // "Open folder" opens the output folder, or says that it is gone.
    auto* openFolder = Find<QPushButton>("btn_OpenFolder");
    openFolder->click();
    EXPECT_EQ(services.Opened, QStringList{QString::fromStdString(folder)});
    fs::remove_all(out);
    openFolder->click();
    ASSERT_EQ(services.Messages.size(), 1u);
    EXPECT_EQ(services.Messages[0].Title, "Warning");
    EXPECT_EQ(services.Messages[0].Text, "Unable to open the directory.");
    // The title says Warning while the icon is Information.
    EXPECT_EQ(services.Messages[0].Icon, QMessageBox::Information);

    // Advance returns to Editing; the list commands come back, with Delete off because nothing is
    // selected.
    QTest::mouseClick(advance, Qt::LeftButton);
    EXPECT_EQ(window->CurrentState(), Tfrm_Main::State::Editing);
    EXPECT_TRUE(Find("pnl_Project")->isVisible());
    EXPECT_FALSE(Find("pnl_Log")->isVisible());
    EXPECT_TRUE(Find("tlb_Main")->isEnabled());
    EXPECT_TRUE(Action("act_AddImages")->isEnabled());
    EXPECT_TRUE(Action("act_Process")->isEnabled());
    EXPECT_FALSE(Action("act_Delete")->isEnabled());
}

TEST_F(MainWindowTest, ClosingDuringAJobCancelsItAndWaitsForTheWorker) {
    Open();
    const fs::path out = dir / "out";
    // Enough rows that the job is still running when close is called.
    constexpr int kRows = 3000;
    WriteFile(dir / "in" / "a.jpg");
    for (int i = 0; i < kRows; ++i)
        window->AddRow(Row(dir / "in" / "a.jpg", std::to_string(i)));
    Find<QLineEdit>("txt_Output")->setText(QString::fromStdString(out.string()));
    Find<QCheckBox>("chk_Resize")->setChecked(false);
    Find<QCheckBox>("chk_Convert")->setChecked(false);
    Find<QCheckBox>("chk_Rename")->setChecked(true);
    Find<QLineEdit>("txt_Rename")->setText("n");

    Action("act_Process")->trigger();
    // close cancels the job and returns only once the worker thread has stopped.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->findChild<QThread*>("thr_Process")->isRunning());
    const auto copies = std::distance(fs::directory_iterator(out), fs::directory_iterator());
    // Fewer copies than rows shows the job was cut short, and the ini is still written on this
    // close.
    EXPECT_LT(copies, kRows);
    EXPECT_TRUE(fs::exists(dir / "morvane.ini"));
}

TEST_F(MainWindowTest, AnOutputFolderThatCannotBeMadeKeepsTheMenus) {
    Open();
    // A plain file named "blocker" makes "blocker/out" impossible to create.
    WriteFile(dir / "blocker");
    window->AddRow(Row(dir / "a.jpg"));
    Find<QLineEdit>("txt_Output")
        ->setText(QString::fromStdString((dir / "blocker" / "out").string()));
    Action("act_Process")->trigger();
    // The job ends in FolderFailed with "Done." as its last log line, and the menus stay enabled.
    EXPECT_EQ(window->CurrentState(), Tfrm_Main::State::FolderFailed);
    EXPECT_EQ(Log().back(), (LogLine{"Done.", kBlack}));
    EXPECT_TRUE(Find("btn_Process")->isEnabled());
    EXPECT_FALSE(Find("btn_Cancel")->isEnabled());
    EXPECT_FALSE(Find("btn_OpenFolder")->isEnabled());
    EXPECT_TRUE(Action("act_AddImages")->isEnabled());
}

TEST_F(MainWindowTest, DialogsGetTheirCaptionsAndFilters) {
    Open();
    // The folder dialog will answer with this path when Browse is clicked.
    services.Folder = "/tmp/chosen";
    Find<QToolButton>("btn_Browse")->click();
    EXPECT_EQ(services.LastCaption, "Specify a directory where images should be saved.");
    EXPECT_EQ(Find<QLineEdit>("txt_Output")->text(), "/tmp/chosen");
    EXPECT_EQ(window->Settings().Output, "/tmp/chosen");

    Find<QCheckBox>("chk_Watermark")->setChecked(true);
    // The file dialog will answer with this list when the watermark picker opens.
    services.Files = {"/tmp/mark.png"};
    Find<QToolButton>("btn_TextOptions")->click();
    EXPECT_EQ(window->Settings().WatermarkPath, "/tmp/mark.png");
    EXPECT_EQ(services.LastFilter,
              "All (*.png *.jpg *.jpeg *.bmp *.ico);;Portable Network Graphics (*.png);;JPEG "
              "Image File (*.jpg);;JPEG Image File (*.jpeg);;Bitmaps (*.bmp);;Icons (*.ico)");
    services.Files = {};  // cancelled: nothing changes
    Find<QToolButton>("btn_TextOptions")->click();
    EXPECT_EQ(window->Settings().WatermarkPath, "/tmp/mark.png");
}

TEST_F(MainWindowTest, MenusHoldEveryCommandWithItsKeyAndSeparators) {
    Open();
    struct Menu {
        const char* Name;
        std::vector<std::pair<const char*, const char*>> Entries;  // "-" for a separator
    };
    const Menu menus[] = {
        {"mnu_File",
         {{"New", "Ctrl+N"},
          {"Open...", "Ctrl+O"},
          {"-", ""},
          {"Save", "Ctrl+S"},
          {"Save As...", ""},
          {"-", ""},
          {"Process Images", "F9"},
          {"-", ""},
          {"Exit", ""}}},
        {"mnu_Edit",
         {{"Paste", "Ctrl+V"},
          {"Select All", "Ctrl+A"},
          {"-", ""},
          {"Add Folder...", ""},
          {"Add Images...", "Ctrl+D"},
          {"-", ""},
          {"Delete", "Del"},
          {"Delete All", ""},
          {"-", ""},
          {"Properties...", "F4"}}},
        {"mnu_Settings",
         {{"Output Settings...", "F10"},
          {"-", ""},
          {"Check for Update on Startup", ""},
          {"-", ""},
          {"Restore Default Settings", ""}}},
        {"mnu_Help",
         {{"Help", "F1"}, {"-", ""}, {"Check for Update...", ""}, {"-", ""}, {"About...", ""}}},
    };
    for (const Menu& menu : menus) {
        std::vector<std::pair<std::string, std::string>> entries;
        // A separator is recorded as "-" with an empty shortcut; the other actions give their text
        // and shortcut in portable form.
        for (QAction* action : Find<QMenu>(menu.Name)->actions()) {
            entries.emplace_back(action->isSeparator() ? "-" : action->text().toStdString(),
                                 action->shortcut().toString().toStdString());
        }
        std::vector<std::pair<std::string, std::string>> expected(menu.Entries.begin(),
                                                                  menu.Entries.end());
        EXPECT_EQ(entries, expected) << menu.Name;
    }
    // Each toolbar hint is the command's name followed by its key in brackets, if it has one.
    const std::pair<const char*, const char*> hints[] = {
        {"btn_New", "New (Ctrl+N)"},        {"btn_Open", "Open (Ctrl+O)"},
        {"btn_Save", "Save (Ctrl+S)"},      {"btn_AddFolder", "Add Folder"},
        {"btn_Add", "Add Images (Ctrl+D)"}, {"btn_Start", "Process Images (F9)"},
        {"btn_Help", "Help (F1)"},          {"btn_Settings", "Output Settings (F10)"}};
    for (const auto& [name, hint] : hints)
        EXPECT_EQ(Find(name)->toolTip(), hint) << name;
}

TEST_F(MainWindowTest, PasteFollowsTheClipboard) {
    Open();
    // Plain text on the clipboard leaves Paste off, while local file URLs turn it on.
    QApplication::clipboard()->setText("just text");
    QCoreApplication::processEvents();
    EXPECT_FALSE(Action("act_Paste")->isEnabled());

    // The clipboard takes ownership of this data.
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile("/tmp/a.jpg")});
    QApplication::clipboard()->setMimeData(data);
    QCoreApplication::processEvents();
    EXPECT_TRUE(Action("act_Paste")->isEnabled());
    QApplication::clipboard()->clear();
}

TEST(FileProperties, OwnSheetShowsTheFileAndItsPixelSize) {
    test::TempDir dir;
    WriteJpeg(dir / "photo.jpg", 64, 48);
    FilePropertiesDialog sheet(QString::fromStdString((dir / "photo.jpg").string()));
    QStringList texts;
    for (QLabel* label : sheet.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("photo.jpg")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QString::fromStdString(dir.path().string())));
    EXPECT_TRUE(texts.contains("64x48 pixels"));
    // Formatted with QLocale(), so it matches whatever default locale is in force, group
    // separators included.
    const QString bytes = QLocale().toString(qint64(fs::file_size(dir / "photo.jpg"))) + " bytes";
    EXPECT_TRUE(texts.contains(bytes)) << bytes.toStdString();
}

TEST(ShellFiles, LocalPathsFromTheFileManagerListOrTheUrlList) {
    QMimeData gnome;
    // When both are present, the GNOME copied-files list is used instead of the URL list; its
    // first line is the operation, %20 is decoded, and the https entry is dropped.
    gnome.setData("x-special/gnome-copied-files",
                  "copy\nfile:///tmp/a%20b.jpg\nfile:///tmp/c.png\nhttps://example.org/x.jpg");
    gnome.setUrls({QUrl::fromLocalFile("/tmp/other.jpg")});
    EXPECT_EQ(LocalPathsOf(&gnome), (std::vector<fs::path>{"/tmp/a b.jpg", "/tmp/c.png"}));

    QMimeData uris;
    uris.setUrls({QUrl::fromLocalFile("/tmp/x.jpg"), QUrl("https://example.org/y.jpg"),
                  QUrl::fromLocalFile("/tmp/folder")});
    // From a URL list only local files are kept, folders included.
    EXPECT_EQ(LocalPathsOf(&uris), (std::vector<fs::path>{"/tmp/x.jpg", "/tmp/folder"}));

    QMimeData text;
    text.setText("/tmp/x.jpg");
    // Plain text and null data both give no paths.
    EXPECT_TRUE(LocalPathsOf(&text).empty());
    EXPECT_TRUE(LocalPathsOf(nullptr).empty());
}

}  // namespace
}  // namespace morvane
