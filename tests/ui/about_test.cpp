/*
 * Checks the About dialog's texts, fixed size, link and three ways of closing, the help command
 * with and without the help page, and that every picture of the built help page lies beside the
 * program. After each action the tests read what RecordingUi collected in its opened and boxes
 * lists.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <fstream>

#include "helpcommand.h"
#include "project_fakeui.h"
#include "tempdir.h"
#include "unit_About.h"

namespace morvane {
namespace {

TEST(AboutBox, ShowsNameVersionTermsAndTheLink) {
    test::RecordingUi ui;
    // The label shows only the host of the URL passed in, while clicking it must open the full
    // URL.
    Tfrm_About about(ui, nullptr, "https://home.example/");
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(about.size(), QSize(434, 325));
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());

    auto* version = about.findChild<QLabel*>("lbl_Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Version 1.1.0");
    bool named = false;
    for (QLabel* label : about.findChildren<QLabel*>())
        named = named || label->text() == QString::fromUtf8("Morvane\u2122");
    EXPECT_TRUE(named);
    auto* terms = about.findChild<QPlainTextEdit*>("txt_Terms");
    ASSERT_NE(terms, nullptr);
    EXPECT_TRUE(terms->isReadOnly());
    EXPECT_FALSE(terms->toPlainText().isEmpty());

    auto* link = about.findChild<QLabel*>("lbl_Link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text(), "home.example");
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    about.show();
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(ui.opened.size(), 1u);
    EXPECT_EQ(ui.opened[0], QUrl("https://home.example/"));

    auto* ok = about.findChild<QPushButton*>("btn_OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_TRUE(ok->isDefault());
}

// "OK", Enter and Esc all close the box.
TEST(AboutBox, OkEnterAndEscClose) {
    test::RecordingUi ui;
    // way 0 clicks OK, 1 presses Return, 2 presses Escape.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        Tfrm_About about(ui);
        // A zero delay runs the action once exec has started its event loop, since exec blocks
        // until the dialog closes.
        QTimer::singleShot(0, &about, [&] {
            if (way == 0)
                QTest::mouseClick(about.findChild<QPushButton*>("btn_OK"), Qt::LeftButton);
            else
                QTest::keyClick(&about, way == 1 ? Qt::Key_Return : Qt::Key_Escape);
        });
        QTimer::singleShot(3000, &about, &QDialog::reject);  // a failing case ends too
        QElapsedTimer clock;
        clock.start();
        about.exec();
        // The queued action closes the dialog at once, well before the 3000 ms fallback, so under
        // 2500 ms shows the action, not the timer, ended exec.
        EXPECT_LT(clock.elapsed(), 2500);
        EXPECT_FALSE(about.isVisible());
    }
}

TEST(HelpCommand, OpensThePageBesideTheProgramOrSaysItIsMissing) {
    test::TempDir dir;
    test::RecordingUi ui;
    const QString folder = QString::fromStdString(dir.path().string());
    // The new temporary folder holds no help page, so the first call shows the box and opens
    // nothing.
    OpenHelpFile(ui, nullptr, folder);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(ui.boxes[0].title, "Information");
    EXPECT_EQ(ui.boxes[0].text, "The help file is not found. Please re-install the program.");
    EXPECT_TRUE(ui.opened.empty());

    std::ofstream(dir / "Morvane.html") << "<html></html>";
    OpenHelpFile(ui, nullptr, folder);
    // Still one box: with the page present no message is added.
    EXPECT_EQ(ui.boxes.size(), 1u);
    ASSERT_EQ(ui.opened.size(), 1u);
    EXPECT_EQ(ui.opened[0], QUrl::fromLocalFile(folder + "/Morvane.html"));
}

// The page the build puts beside the program shows its screenshots, and every picture it
// names is there too.
TEST(HelpPage, EveryPictureItShowsIsBesideIt) {
    // The folder comes from the MORVANE_PROGRAM_DIR macro, so the build's output folder is
    // checked, not a temporary one.
    const QString folder = QStringLiteral(MORVANE_PROGRAM_DIR);
    QFile page(folder + "/" + kHelpFileName);
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << page.fileName().toStdString();
    const QString html = QString::fromUtf8(page.readAll());
    QStringList pictures;
    // Captures the quoted src of each img tag; the whitespace before src keeps attributes such as
    // data-src out.
    const QRegularExpression source(QStringLiteral("<img[^>]*\\ssrc=\"([^\"]+)\""));
    for (const QRegularExpressionMatch& match : source.globalMatch(html))
        pictures << match.captured(1);
    // Three at least, so a page without its screenshots fails here.
    EXPECT_GE(pictures.size(), 3);
    for (const QString& picture : pictures)
        EXPECT_TRUE(QFileInfo(folder + "/" + picture).isFile()) << picture.toStdString();
}

}  // namespace
}  // namespace morvane
