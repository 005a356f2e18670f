#include "unit_Settings.h"

namespace morvane {

Tfrm_Settings::Tfrm_Settings(JobSettings& settings, SettingsPage page, QWidget* parent)
    : QDialog(parent), Settings(settings) {
    (void)page;
    setWindowTitle(tr("Output settings"));
}

}  // namespace morvane
