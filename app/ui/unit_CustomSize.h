#pragma once

#include <QDialog>

#include "jobsettings.h"

class QPushButton;
class QSpinBox;

namespace morvane {

// The custom size dialog: the size of the custom resize preset. Modal, created for one
// opening; it edits the caller's record only on "OK".
class Tfrm_Size : public QDialog {
    Q_OBJECT
  public:
    // "OK": CustomWidth/CustomHeight := the boxes, CustomPresetText := "800x600 (Custom size)"
    // form, ResizeItem := 8. The caller then runs ApplyPreset and refreshes its preset list
    // (whichever button closed the dialog). `settings` must outlive the dialog.
    Tfrm_Size(JobSettings& settings, QWidget* parent = nullptr);

  private slots:
    void btn_OKClick();

  private:
    JobSettings& m_settings;
    QSpinBox* num_Width = nullptr;
    QSpinBox* num_Height = nullptr;
    QPushButton* btn_OK = nullptr;
    QPushButton* btn_Cancel = nullptr;
};

}  // namespace morvane
