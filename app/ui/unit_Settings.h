#pragma once

#include <QDialog>

#include "jobsettings.h"

namespace morvane {

// The page the output settings dialog opens on.
enum class SettingsPage { General, Watermark, JPEG, PNG, BMP, GIF, TIFF };

// The output settings dialog: resizing, watermark and the options of each output format.
class Tfrm_Settings : public QDialog {
    Q_OBJECT
  public:
    // Controls are set from `settings` now; "OK" copies them back, Cancel copies nothing.
    Tfrm_Settings(JobSettings& settings, SettingsPage page, QWidget* parent = nullptr);

  private:
    JobSettings& Settings;
};

}  // namespace morvane
