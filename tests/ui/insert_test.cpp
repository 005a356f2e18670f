/*
 * Exercises the import dialog Tfrm_Insert. The dialog takes the pending paths and the rows already
 * listed, then searches for and sizes the files on a worker thread. It hands each new row out
 * through rowAdded and its progress through progressChanged, and it closes itself when done.
 * RunImport shows the dialog, attaches an Observed to its signals and pumps events with WaitFor
 * until finished fires; the tests then compare what was collected. SetSizeReader replaces the size
 * lookup, either with a fixed "4x3" or with a reader that blocks inside one file so that Abort can
 * be pressed partway through a run.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "qstring_print.h"

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "ioframe.h"
#include "tempdir.h"
#include "unit_Insert.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // One byte of content: the file exists but holds no image, which is enough for the search and
    // for the fixed size reader.
    std::ofstream(file) << "x";
}

// Waits for `done` while the UI thread's events run; false after `ms`.
template <typename Pred>
bool WaitFor(Pred done, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        // qWait runs the event loop while it sleeps, so queued signals from the worker are
        // delivered during the wait.
        QTest::qWait(5);
    }
    return true;
}

// What a run of the dialog handed out, as the main window would see it.
struct Observed {
    std::vector<ImageEntry> Rows;
    std::vector<std::string> Texts;
    // Starts true and is and-ed with each row's check, so a single row seen off the UI thread
    // turns it false for good.
    bool RowsOnUiThread = true;
    bool Closed = false;

    void Watch(Tfrm_Insert& dialog) {
        // The dialog is the context object of each connection, so the handlers are disconnected
        // when the dialog is destroyed.
        QObject::connect(&dialog, &Tfrm_Insert::rowAdded, &dialog, [this](const ImageEntry& entry) {
            RowsOnUiThread &= QThread::currentThread() == qApp->thread();
            Rows.push_back(entry);
        });
        QObject::connect(&dialog, &Tfrm_Insert::progressChanged, &dialog,
                         [this](const QString& text) { Texts.push_back(text.toStdString()); });
        QObject::connect(&dialog, &QDialog::finished, &dialog, [this] { Closed = true; });
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const ImageEntry& row : Rows)
            names.push_back(row.DisplayName);
        return names;
    }
};

std::string FakeSize(const fs::path&) {
    return "4x3";
}

// Shows the dialog over `pending` and waits until it closes itself.
Observed RunImport(const std::vector<fs::path>& pending,
                   const std::vector<ImageEntry>& existing = {}) {
    TImageIO io;
    Observed seen;
    Tfrm_Insert dialog(pending, existing, io);
    dialog.SetSizeReader(FakeSize);
    seen.Watch(dialog);
    dialog.show();
    // EXPECT rather than ASSERT: if the dialog never closes, the rows seen within the default 10
    // seconds are still returned.
    EXPECT_TRUE(WaitFor([&] { return seen.Closed; }));
    EXPECT_FALSE(dialog.isVisible());
    return seen;
}

TEST(InsertDialog, IsABorderlessModalBoxWithAbort) {
    TImageIO io;
    Tfrm_Insert dialog({}, {}, io);
    EXPECT_EQ(dialog.size(), QSize(350, 102));
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog.isModal());
    auto* label = dialog.findChild<QLabel*>("lbl_Add");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Searching for photos...");
    auto* abort = dialog.findChild<QPushButton*>("btn_Abort");
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->text(), "Abort");
    auto* timer = dialog.findChild<QTimer*>("tmr_Refresh");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 500);
    auto* picture = dialog.findChild<QLabel*>("img_Insert");
    ASSERT_NE(picture, nullptr);
    EXPECT_FALSE(picture->pixmap().isNull());
}

TEST(InsertDialog, AddsWhatTheRulesAdmit) {
    test::TempDir dir;
    Touch(dir / "photo.JPE");
    Touch(dir / "folder" / "photo.jpe");  // no search mask for .jpe
    Touch(dir / "folder" / "kept.png");
    Touch(dir / "scan.tiff");
    Touch(dir / "a.png");
    Touch(dir / "A.PNG");  // another file here, but the same path without regard to case
    Touch(dir / "listed.jpg");

    struct Case {
        const char* what;
        std::vector<fs::path> pending;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"a named .JPE file", {dir / "photo.JPE"}, {"photo.JPE"}},
        {"a folder search", {dir / "folder"}, {"kept.png"}},
        {"an extension not admitted", {dir / "scan.tiff"}, {}},
        {"the same file twice and in other case",
         {dir / "a.png", dir / "a.png", dir / "A.PNG"},
         {"a.png"}},
        {"a file already listed", {dir / "listed.jpg", dir / "LISTED.jpg"}, {}},
        {"a path that is neither file nor folder", {dir / "missing"}, {}},
    };
    // listed.jpg is already in the list, so neither it nor LISTED.jpg, which differs only in case,
    // may be added again.
    const std::vector<ImageEntry> existing = {{"listed.jpg", "1x1", dir / "listed.jpg"}};
    for (const Case& c : cases) {
        // Each case gets a new dialog and a new Observed, so no case sees another's rows.
        Observed seen = RunImport(c.pending, existing);
        EXPECT_EQ(seen.Names(), c.rows) << c.what;
        EXPECT_TRUE(seen.RowsOnUiThread) << c.what;
    }
}

TEST(InsertDialog, RowsArriveInTheOrderFoundWithTheirSizes) {
    test::TempDir dir;
    for (const char* name : {"c.png", "a.png", "b.png"})
        Touch(dir / name);
    // Given in the order c, a, b: rows follow the pending order, not the names.
    Observed seen = RunImport({dir / "c.png", dir / "a.png", dir / "b.png"});
    EXPECT_EQ(seen.Names(), (std::vector<std::string>{"c.png", "a.png", "b.png"}));
    ASSERT_EQ(seen.Rows.size(), 3u);
    EXPECT_EQ(seen.Rows[0], (ImageEntry{"c.png", "4x3", dir / "c.png"}));
}

TEST(InsertDialog, SizesComeFromTheStandAloneLoader) {
    test::TempDir dir;
    // A real JPEG under a .JPE name; with no SetSizeReader call, the dialog reads sizes itself.
    fs::copy_file(fs::path(MORVANE_CORPUS_DIR) / "jpeg/exif-samples/camera/Canon_40D.jpg",
                  dir / "photo.JPE");
    Touch(dir / "broken.jpg");
    TImageIO io;
    Observed seen;
    Tfrm_Insert dialog({dir / "photo.JPE", dir / "broken.jpg"}, {}, io);
    seen.Watch(dialog);
    dialog.show();
    ASSERT_TRUE(WaitFor([&] { return seen.Closed; }));
    ASSERT_EQ(seen.Rows.size(), 2u);
    EXPECT_EQ(seen.Rows[0].SizeText, "100x68");
    // The empty file still becomes a row, with "0x0" as its size.
    EXPECT_EQ(seen.Rows[1].SizeText, "0x0");  // unreadable, still added; nothing left over
    // The shared TImageIO still has a width of 0 afterwards, so the sizes were read without using
    // it.
    EXPECT_EQ(io.Params().Width, 0);
}

TEST(InsertDialog, ProgressTextsOfBothPhases) {
    test::TempDir dir;
    Touch(dir / "one" / "x.jpg");
    Touch(dir / "one" / "two" / "y.gif");
    Touch(dir / "one" / "two" / "z.BMP");
    Touch(dir / "one" / "two" / "notes.txt");
    // notes.txt is skipped, which leaves three images found across two folder levels.
    Observed seen = RunImport({dir / "one"});
    EXPECT_EQ(seen.Rows.size(), 3u);
    ASSERT_FALSE(seen.Texts.empty());
    // The first adding text must come directly after the last search text, which gives the total.
    const auto firstAdd =
        std::find(seen.Texts.begin(), seen.Texts.end(), "Adding images... 0 of 3");
    ASSERT_NE(firstAdd, seen.Texts.end());
    ASSERT_NE(firstAdd, seen.Texts.begin());
    EXPECT_EQ(*(firstAdd - 1), "Searching for images... 3 found");
    // The count starts at 0, so for three files the last text shown is "2 of 3".
    EXPECT_EQ(seen.Texts.back(), "Adding images... 2 of 3");
}

TEST(InsertDialog, MissingPathOpensAndClosesTheModalDialog) {
    test::TempDir dir;
    TImageIO io;
    Observed seen;
    Tfrm_Insert dialog({dir / "not here"}, {}, io);
    seen.Watch(dialog);
    bool shown = false;
    // A guard in case the dialog never closes itself: the test must not hang.
    QTimer::singleShot(0, &dialog, [&] { shown = dialog.isVisible(); });
    QTimer::singleShot(10000, &dialog, [&] { dialog.done(42); });
    const int result = dialog.exec();
    // Only the guard returns 42, so any other result means the dialog closed itself.
    EXPECT_NE(result, 42);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(seen.Rows.empty());
    // With nothing found, only the search text is sent and no adding text follows.
    EXPECT_EQ(seen.Texts, (std::vector<std::string>{"Searching for images... 0 found"}));
}

// "Abort" (or Esc) while the 5th of 10 files is being added: the file in hand is
// finished, nothing after it is added, and the rows already handed out stay.
TEST(InsertDialog, AbortWhileAddingKeepsTheRowsAdded) {
    for (bool byEsc : {false, true}) {
        test::TempDir dir;
        std::vector<fs::path> pending;
        for (int i = 0; i < 10; ++i) {
            pending.push_back(dir / ("f" + std::to_string(i) + ".png"));
            Touch(pending.back());
        }
        // Atomic because the size reader sets and polls these on the worker while the test reads
        // and writes them on the UI thread.
        std::atomic<bool> inFifth{false}, release{false};
        TImageIO io;
        Observed seen;
        Tfrm_Insert dialog(pending, {}, io);
        // Runs on the worker: at the fifth file it sets inFifth and spins until the test sets
        // release.
        dialog.SetSizeReader([&](const fs::path& file) {
            if (file == pending[4]) {
                inFifth = true;
                while (!release)
                    QThread::msleep(1);
            }
            return std::string("4x3");
        });
        seen.Watch(dialog);
        dialog.show();
        // Waiting for both makes the abort arrive while f4 is in hand and f0 to f3 are already
        // out.
        ASSERT_TRUE(WaitFor([&] { return inFifth.load() && seen.Rows.size() == 4; }));
        if (byEsc)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.findChild<QPushButton*>("btn_Abort")->click();
        EXPECT_TRUE(dialog.isVisible());  // open until the worker stops
        // Lets the worker finish f4; after that it sees the abort and stops.
        release = true;
        ASSERT_TRUE(WaitFor([&] { return seen.Closed; }));
        EXPECT_EQ(seen.Names(),
                  (std::vector<std::string>{"f0.png", "f1.png", "f2.png", "f3.png", "f4.png"}))
            << (byEsc ? "Esc" : "Abort");
        // The last progress text is the one for the fifth file, index 4.
        EXPECT_EQ(seen.Texts.back(), "Adding images... 4 of 10");
    }
}

}  // namespace
}  // namespace morvane
