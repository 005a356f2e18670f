#include "unit_CustomSize.h"

namespace morvane {

Tfrm_Size::Tfrm_Size(JobSettings& settings, QWidget* parent)
    : QDialog(parent), Settings(settings) {
    setWindowTitle(tr("Edit custom size"));
}

}  // namespace morvane
