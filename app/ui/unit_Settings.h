#pragma once

#include <QDialog>
#include <QString>

#include "jobsettings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace morvane {

// The page the output settings dialog opens on, in the order of its tabs.
enum class SettingsPage { General, Watermark, JPEG, PNG, BMP, GIF, TIFF };

// The page of a convert format position (0 JPEG ... 4 TIFF); General outside 0..4.
SettingsPage SettingsPageOfConvertItem(int32_t convertItem);

// The quality label: the band word and the value, "Very High (80)"; bands 0..25 Low,
// 26..50 Medium, 51..75 High, 76..90 Very High, 91..100 Maximum.
QString QualityText(int quality);

// The output settings dialog: resizing, watermark and the options of each output format.
// Modal, created for one opening; it edits the caller's record only on "OK".
class Tfrm_Settings : public QDialog {
    Q_OBJECT
  public:
    // Controls are set from `settings` now; "OK" copies them back, Cancel copies nothing.
    // `settings` must outlive the dialog.
    Tfrm_Settings(JobSettings& settings, SettingsPage page, QWidget* parent = nullptr);

  private slots:
    void btn_OKClick();
    void num_QualityChange(int value);
    void num_OpacityChange(int value);

  private:
    void BuildPages();
    void SetControls();

    JobSettings& m_settings;

    QTabWidget* pc_Settings = nullptr;
    // General
    QCheckBox* chk_Proportions = nullptr;
    QCheckBox* chk_Original = nullptr;
    QComboBox* cb_Filter = nullptr;
    // Watermark
    QSlider* num_Opacity = nullptr;
    QLabel* lbl_Opacity = nullptr;
    QComboBox* cb_Position = nullptr;
    QSpinBox* num_X = nullptr;
    QSpinBox* num_Y = nullptr;
    // JPEG
    QSlider* num_Quality = nullptr;
    QLabel* lbl_Quality = nullptr;
    QComboBox* cb_ColorSpace = nullptr;
    QComboBox* cb_DCT = nullptr;
    QSpinBox* num_Smooth = nullptr;
    QCheckBox* chk_Progressive = nullptr;
    QCheckBox* chk_Huffman = nullptr;
    // PNG
    QCheckBox* chk_Interlaced = nullptr;
    QComboBox* cb_PNGFilter = nullptr;
    QComboBox* cb_Compression = nullptr;
    // BMP
    QRadioButton* chk_Uncompressed = nullptr;
    QRadioButton* chk_RLE = nullptr;
    // GIF
    QCheckBox* chk_GIFInterlaced = nullptr;
    // TIFF
    QComboBox* chk_TIFFCompression = nullptr;

    QPushButton* btn_OK = nullptr;
    QPushButton* btn_Cancel = nullptr;
};

}  // namespace morvane
