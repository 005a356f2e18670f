/*
 * Exercises the output-settings dialog through its named child controls. Each test builds a
 * Tfrm_Settings over a JobSettings record, then reads or drives controls found by object name. It
 * then closes the dialog and compares the record. The record changes only when the dialog is
 * accepted, so tests compare against either the edited copy or the untouched original. A last test
 * checks how the pipe-separated image filter becomes Qt name filters.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "qstring_print.h"

#include "imagefilefilter.h"
#include "unit_Settings.h"

namespace morvane {
namespace {

// Looks a control up by object name. A missing one is reported as a non-fatal failure naming it,
// and findChild's result is returned as is.
template <typename T>
T* Control(const QWidget& dialog, const char* name) {
    T* control = dialog.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

// Every field the dialog edits away from its default, each to a value of its own, so a
// control wired to the wrong field shows up.
JobSettings EditedSettings() {
    // Neighbouring fields get distinct values, e.g. MarginX 15 against MarginY 999, so two
    // controls whose wiring is swapped change the result.
    JobSettings s;
    s.Proportions = false;
    s.UseOriginal = true;
    s.ResizeFilter = 3;
    s.Opacity = 128;
    s.LayerPosition = 2;
    s.MarginX = 15;
    s.MarginY = 999;
    s.JPEGQuality = 33;
    s.ColorSpace = 4;
    s.DCT = 1;
    s.Smooth = 7;
    s.Progressive = true;
    s.Huffman = true;
    s.Interlaced = true;
    s.PNGFilter = 2;
    s.Compression = 5;
    s.RLE = true;
    s.GIFInterlaced = true;
    s.TIFFCompression = 6;
    return s;
}

TEST(SettingsDialog, QualityLabelFollowsTheBands) {
    // The bands are 0–25 Low, 26–50 Medium, 51–75 High, 76–90 Very High and 91–100 Maximum. Both
    // ends of each band are checked.
    const std::pair<int, const char*> cases[] = {
        {0, "Low (0)"},         {25, "Low (25)"},       {26, "Medium (26)"},
        {50, "Medium (50)"},    {51, "High (51)"},      {75, "High (75)"},
        {76, "Very High (76)"}, {90, "Very High (90)"}, {91, "Maximum (91)"},
        {100, "Maximum (100)"},
    };
    for (const auto& [quality, text] : cases) {
        // On opening ...
        JobSettings settings;
        settings.JPEGQuality = static_cast<int16_t>(quality);
        Tfrm_Settings dialog(settings, SettingsPage::JPEG);
        auto* label = Control<QLabel>(dialog, "lbl_Quality");
        EXPECT_EQ(label->text(), text) << "opened at " << quality;
        // ... and when the track bar moves there from elsewhere.
        auto* trackBar = Control<QSlider>(dialog, "num_Quality");
        // A slider signals only when its value actually changes. So it first moves to 50, or to 51
        // when the target is 50, to make the next setValue fire.
        trackBar->setValue(quality == 50 ? 51 : 50);
        trackBar->setValue(quality);
        EXPECT_EQ(label->text(), text) << "moved to " << quality;
    }
}

TEST(SettingsDialog, OpacityLabelShowsTheValueFromTheStart) {
    JobSettings settings;
    settings.Opacity = 0;  // the track bar starts at 0: no change signal on opening
    Tfrm_Settings dialog(settings, SettingsPage::Watermark);
    auto* label = Control<QLabel>(dialog, "lbl_Opacity");
    EXPECT_EQ(label->text(), "0");
    // Moving the slider updates the label to the new value.
    Control<QSlider>(dialog, "num_Opacity")->setValue(200);
    EXPECT_EQ(label->text(), "200");
}

TEST(SettingsDialog, OpensOnTheChosenPage) {
    const std::pair<SettingsPage, const char*> pages[] = {
        {SettingsPage::General, "General"}, {SettingsPage::Watermark, "Watermark"},
        {SettingsPage::JPEG, "JPEG"},       {SettingsPage::PNG, "PNG"},
        {SettingsPage::BMP, "BMP"},         {SettingsPage::GIF, "GIF"},
        {SettingsPage::TIFF, "TIFF"},
    };
    for (const auto& [page, title] : pages) {
        JobSettings settings;
        Tfrm_Settings dialog(settings, page);
        auto* tabs = Control<QTabWidget>(dialog, "pc_Settings");
        // The tab shown first must be the page passed to the constructor.
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()), title);
    }
    // The "Settings" button beside the format list: "GIF Format (*.gif)" is position 3.
    EXPECT_EQ(SettingsPageOfConvertItem(3), SettingsPage::GIF);
    // Position 0 maps to the JPEG page and position 4 to TIFF.
    EXPECT_EQ(SettingsPageOfConvertItem(0), SettingsPage::JPEG);
    EXPECT_EQ(SettingsPageOfConvertItem(4), SettingsPage::TIFF);
}

TEST(SettingsDialog, OkKeepsWhatTheControlsWereGiven) {
    // Accepting without touching any control must give back the same record, so each control loads
    // its field and writes it back unchanged.
    const JobSettings original = EditedSettings();
    JobSettings settings = original;
    Tfrm_Settings dialog(settings, SettingsPage::General);
    EXPECT_EQ(dialog.windowTitle(), "Output settings");
    // Clicking OK sets the dialog result to Accepted.
    Control<QPushButton>(dialog, "btn_OK")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(settings, original);
}

// Changes every control away from EditedSettings; returns the record "OK" must give.
JobSettings ChangeEveryControl(Tfrm_Settings& dialog, JobSettings expected) {
    Control<QCheckBox>(dialog, "chk_Proportions")->setChecked(true);
    Control<QCheckBox>(dialog, "chk_Original")->setChecked(false);
    Control<QComboBox>(dialog, "cb_Filter")->setCurrentIndex(13);
    Control<QSlider>(dialog, "num_Opacity")->setValue(10);
    Control<QComboBox>(dialog, "cb_Position")->setCurrentIndex(8);
    Control<QSpinBox>(dialog, "num_X")->setValue(1000);
    Control<QSpinBox>(dialog, "num_Y")->setValue(0);
    Control<QSlider>(dialog, "num_Quality")->setValue(100);
    Control<QComboBox>(dialog, "cb_ColorSpace")->setCurrentIndex(0);
    Control<QComboBox>(dialog, "cb_DCT")->setCurrentIndex(2);
    Control<QSpinBox>(dialog, "num_Smooth")->setValue(100);
    Control<QCheckBox>(dialog, "chk_Progressive")->setChecked(false);
    Control<QCheckBox>(dialog, "chk_Huffman")->setChecked(false);
    Control<QCheckBox>(dialog, "chk_Interlaced")->setChecked(false);
    Control<QComboBox>(dialog, "cb_PNGFilter")->setCurrentIndex(1);
    Control<QComboBox>(dialog, "cb_Compression")->setCurrentIndex(9);
    // Checking the Uncompressed radio button is what turns RLE off in the expected record.
    Control<QRadioButton>(dialog, "chk_Uncompressed")->setChecked(true);
    Control<QCheckBox>(dialog, "chk_GIFInterlaced")->setChecked(false);
    Control<QComboBox>(dialog, "chk_TIFFCompression")->setCurrentIndex(8);
    expected.Proportions = true;
    expected.UseOriginal = false;
    expected.ResizeFilter = 13;
    expected.Opacity = 10;
    expected.LayerPosition = 8;
    expected.MarginX = 1000;
    expected.MarginY = 0;
    expected.JPEGQuality = 100;
    expected.ColorSpace = 0;
    expected.DCT = 2;
    expected.Smooth = 100;
    expected.Progressive = false;
    expected.Huffman = false;
    expected.Interlaced = false;
    expected.PNGFilter = 1;
    expected.Compression = 9;
    expected.RLE = false;
    expected.GIFInterlaced = false;
    expected.TIFFCompression = 8;
    return expected;
}

TEST(SettingsDialog, OkCopiesEveryControlBackAndCancelNothing) {
    struct Case {
        const char* how;
        bool copies;
        void (*close)(Tfrm_Settings&);
    };
    // Enter acts as OK, while Esc and the close box act as Cancel. Only OK and Enter copy the
    // controls back.
    const Case cases[] = {
        {"OK", true, [](Tfrm_Settings& d) { Control<QPushButton>(d, "btn_OK")->click(); }},
        {"Enter", true, [](Tfrm_Settings& d) { QTest::keyClick(&d, Qt::Key_Return); }},
        {"Cancel", false, [](Tfrm_Settings& d) { Control<QPushButton>(d, "btn_Cancel")->click(); }},
        {"Esc", false, [](Tfrm_Settings& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"close box", false, [](Tfrm_Settings& d) { d.close(); }},
    };
    for (const Case& c : cases) {
        const JobSettings original = EditedSettings();
        JobSettings settings = original;
        Tfrm_Settings dialog(settings, SettingsPage::General);
        // Shown so that key clicks reach it and isVisible can tell that it was closed.
        dialog.show();
        // The changes are made on a copy of original, so original stays the value that Cancel must
        // leave in settings.
        const JobSettings changed = ChangeEveryControl(dialog, original);
        c.close(dialog);
        EXPECT_FALSE(dialog.isVisible()) << c.how;
        EXPECT_EQ(settings, c.copies ? changed : original) << c.how;
    }
}

TEST(SettingsDialog, ListPositionOutsideTheListSelectsNothing) {
    JobSettings settings;
    // 42 is past the end of the compression list, and -1 is before the start of the filter list.
    settings.TIFFCompression = 42;
    settings.ResizeFilter = -1;
    Tfrm_Settings dialog(settings, SettingsPage::TIFF);
    EXPECT_EQ(Control<QComboBox>(dialog, "chk_TIFFCompression")->currentIndex(), -1);
    EXPECT_EQ(Control<QComboBox>(dialog, "cb_Filter")->currentIndex(), -1);
    // The combo box is not editable, so no typed text can stand in for the missing selection.
    EXPECT_FALSE(Control<QComboBox>(dialog, "cb_Filter")->isEditable());
    Control<QPushButton>(dialog, "btn_OK")->click();
    // With nothing selected, OK writes -1 back, so 42 does not survive a round trip while -1 does.
    EXPECT_EQ(settings.TIFFCompression, -1);
    EXPECT_EQ(settings.ResizeFilter, -1);
}

TEST(SettingsDialog, NumberBoxesKeepTheirRanges) {
    JobSettings settings;
    Tfrm_Settings dialog(settings, SettingsPage::Watermark);
    // Each spin box, the object name of its inner line edit, and its allowed range.
    const std::tuple<const char*, const char*, int, int> boxes[] = {
        {"num_X", "txt_X", 0, 1000},
        {"num_Y", "txt_Y", 0, 1000},
        {"num_Smooth", "txt_Height", 0, 100}};
    for (const auto& [box, edit, min, max] : boxes) {
        auto* spin = Control<QSpinBox>(dialog, box);
        EXPECT_EQ(spin->minimum(), min) << box;
        EXPECT_EQ(spin->maximum(), max) << box;
        // The line edit inside each spin box must carry the given object name.
        EXPECT_NE(spin->findChild<QLineEdit*>(QString::fromLatin1(edit)), nullptr) << edit;
    }
    // Opacity runs up to 255 and quality up to 100.
    EXPECT_EQ(Control<QSlider>(dialog, "num_Opacity")->maximum(), 255);
    EXPECT_EQ(Control<QSlider>(dialog, "num_Quality")->maximum(), 100);
}

TEST(ImageFileFilter, BecomesQtNameFiltersWithTheSameDescriptionsAndMasks) {
    // Each description and mask pair becomes "description (mask)", and the pairs are joined by two
    // semicolons.
    EXPECT_EQ(QtNameFilters(kImageFileFilter),
              "All (*.png *.jpg *.jpeg *.bmp *.ico);;Portable Network Graphics (*.png);;"
              "JPEG Image File (*.jpg);;JPEG Image File (*.jpeg);;Bitmaps (*.bmp);;"
              "Icons (*.ico)");
    // A trailing description with no mask after it yields nothing.
    EXPECT_EQ(QtNameFilters("Text|*.txt|Odd"), "Text (*.txt)");  // a lone description
    // An empty filter gives an empty string.
    EXPECT_EQ(QtNameFilters(""), "");
}

}  // namespace
}  // namespace morvane
