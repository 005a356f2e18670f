#pragma once

#include <QDialog>

#include "jobsettings.h"

namespace morvane {

// The custom size dialog: the size of the custom resize preset.
class Tfrm_Size : public QDialog {
    Q_OBJECT
  public:
    // "OK": CustomWidth/CustomHeight := the boxes, CustomPresetText := "800x600 (Custom size)"
    // form, ResizeItem := 8. The caller then runs ApplyPreset and refreshes its preset list
    // (whichever button closed the dialog).
    Tfrm_Size(JobSettings& settings, QWidget* parent = nullptr);

  private:
    JobSettings& Settings;
};

}  // namespace morvane
