/*
 * Drives the custom-size dialog Tfrm_Size through its two spin boxes and the line edits inside
 * them, on a JobSettings passed in by reference. The tests check that the dialog opens with the
 * stored CustomWidth and CustomHeight and a 16 to 6000 range, and that characters other than
 * digits are dropped as they are typed. On OK the dialog writes the size, the preset text and
 * ResizeItem back into the settings; on Cancel or Esc the settings stay equal to a copy taken
 * before. Box and Edit find children by object name, and TypeInto selects the edit's text before
 * the keys arrive so that they replace it.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include "qstring_print.h"

#include "joblists.h"
#include "unit_CustomSize.h"

namespace morvane {
namespace {

QSpinBox* Box(const QWidget& dialog, const char* name) {
    // findChild searches all descendants and returns the first match, so each object name must be
    // unique within the dialog; a missing child is reported with its name, and the null pointer is
    // still returned.
    auto* box = dialog.findChild<QSpinBox*>(QString::fromLatin1(name));
    EXPECT_NE(box, nullptr) << name;
    return box;
}

QLineEdit* Edit(const QWidget& dialog, const char* name) {
    auto* edit = dialog.findChild<QLineEdit*>(QString::fromLatin1(name));
    EXPECT_NE(edit, nullptr) << name;
    return edit;
}

// Where the keyboard sends keys meant for a number box's edit: to the spin box that
// holds it, which takes the focus for it.
QWidget* KeyTarget(QLineEdit* edit) {
    return edit->parentWidget();
}

// Replaces the text of an edit as a user would: select all, then type.
void TypeInto(QLineEdit* edit, const QString& keys) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(KeyTarget(edit), keys);
}

TEST(CustomSizeDialog, OpensWithTheStoredSize) {
    JobSettings settings;
    settings.CustomWidth = 333;
    settings.CustomHeight = 222;
    Tfrm_Size dialog(settings);
    EXPECT_EQ(dialog.windowTitle(), "Edit custom size");
    EXPECT_EQ(Box(dialog, "num_Width")->value(), 333);
    EXPECT_EQ(Box(dialog, "num_Height")->value(), 222);
    for (const char* name : {"num_Width", "num_Height"}) {
        EXPECT_EQ(Box(dialog, name)->minimum(), 16) << name;
        EXPECT_EQ(Box(dialog, name)->maximum(), 6000) << name;
    }
}

TEST(CustomSizeDialog, TypedLettersAreDroppedAndOkMakesTheCustomPreset) {
    JobSettings settings;
    settings.ResizeItem = 3;
    // ApplyPreset sets the target from ResizeItem 3, so the dialog starts from an ordinary preset
    // rather than the custom one.
    ApplyPreset(settings);
    Tfrm_Size dialog(settings);
    dialog.show();
    // Key events need a shown, exposed window; without this wait the typed keys may reach nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    // Checked before the focus moves on (which would tidy the text): a spin box alone
    // would keep "8,00" and "+6".
    TypeInto(Edit(dialog, "txt_Width"), "8,0a-b0 x");
    // From "8,0a-b0 x" only the digits 8, 0 and 0 survive, giving "800" while the edit still has
    // the focus.
    EXPECT_EQ(Edit(dialog, "txt_Width")->text(), "800");
    TypeInto(Edit(dialog, "txt_Height"), "+6.0e0");
    EXPECT_EQ(Edit(dialog, "txt_Height")->text(), "600");
    // Backspace then 0 at the end turns 600 into 60 and back into 600, so single keystrokes after
    // typing are handled the same way.
    QTest::keyClick(KeyTarget(Edit(dialog, "txt_Height")), Qt::Key_Backspace);
    QTest::keyClick(KeyTarget(Edit(dialog, "txt_Height")), Qt::Key_0);
    EXPECT_EQ(Edit(dialog, "txt_Height")->text(), "600");

    dialog.findChild<QPushButton*>("btn_OK")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(settings.CustomWidth, 800);
    EXPECT_EQ(settings.CustomHeight, 600);
    // The preset text has the form "<width>x<height> (Custom size)".
    EXPECT_EQ(settings.CustomPresetText, "800x600 (Custom size)");
    EXPECT_EQ(settings.ResizeItem, kCustomPresetPosition);
    // What the main window then does with it:
    ApplyPreset(settings);
    // The ninth entry of the preset list carries the custom text, and ApplyPreset copies the
    // custom size into the target.
    EXPECT_EQ(ResizePresetListItems(settings)[8], "800x600 (Custom size)");
    EXPECT_EQ(settings.TargetWidth, 800);
    EXPECT_EQ(settings.TargetHeight, 600);
}

TEST(CustomSizeDialog, CancelChangesNothing) {
    for (bool byEsc : {false, true}) {
        JobSettings settings;
        settings.ResizeItem = 3;
        ApplyPreset(settings);
        // A copy taken before the dialog opens; the whole struct is compared after each way of
        // cancelling.
        const JobSettings original = settings;
        Tfrm_Size dialog(settings);
        dialog.show();
        Box(dialog, "num_Width")->setValue(800);
        Box(dialog, "num_Height")->setValue(600);
        if (byEsc)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.findChild<QPushButton*>("btn_Cancel")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(settings, original) << (byEsc ? "Esc" : "Cancel");
    }
}

TEST(CustomSizeDialog, TextOutsideTheRangeNeverReachesTheSettings) {
    JobSettings settings;  // 1280 x 1024
    Tfrm_Size dialog(settings);
    dialog.show();
    TypeInto(Edit(dialog, "txt_Width"), "9");       // below 16, left unfinished
    TypeInto(Edit(dialog, "txt_Height"), "70000");  // the last 0 would pass 6000
    dialog.findChild<QPushButton*>("btn_OK")->click();
    // Only the range is checked, not which number the dialog made of "9" or "70000": each stored
    // value lies within 16..6000, and the preset text matches whatever was stored.
    EXPECT_GE(settings.CustomWidth, 16);
    EXPECT_LE(settings.CustomWidth, 6000);
    EXPECT_GE(settings.CustomHeight, 16);
    EXPECT_LE(settings.CustomHeight, 6000);
    EXPECT_EQ(settings.CustomPresetText,
              CustomPresetTextFor(settings.CustomWidth, settings.CustomHeight));
}

}  // namespace
}  // namespace morvane
