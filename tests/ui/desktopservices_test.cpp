#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "desktopservices.h"

namespace morvane {
namespace {

// The text of a box may come from a file name or from the update server: it must show
// as written, never as markup with live links.
TEST(DesktopServices, MessageBoxesShowTheirTextAsPlainText) {
    DesktopServices services;
    Qt::TextFormat seen = Qt::AutoText;
    QString shown;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = box->textFormat();
        shown = box->text();
        box->done(QMessageBox::Yes);
    });
    const QString text = "A new version is available: <a href=\"http://x\">1.2.0</a>";
    EXPECT_EQ(services.Message(nullptr, QMessageBox::Question, "Update", text,
                               QMessageBox::Yes | QMessageBox::No),
              QMessageBox::Yes);
    EXPECT_EQ(seen, Qt::PlainText);
    EXPECT_EQ(shown, text);
}

}  // namespace
}  // namespace morvane
