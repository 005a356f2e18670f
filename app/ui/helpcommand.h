#pragma once

#include <QString>

class QWidget;

namespace morvane {

class UiServices;

// The help page's file name, installed beside the executable.
inline constexpr const char* kHelpFileName = "Morvane.html";

// "Help": opens the help page in `folder` (by default the executable's) with the
// desktop's "open" verb, or says that it is missing.
void OpenHelpFile(UiServices& ui, QWidget* parent, const QString& folder = {});

}  // namespace morvane
