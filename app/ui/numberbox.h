#pragma once

#include <QString>

#include <string>
#include <vector>

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QPushButton;
class QSpinBox;
class QWidget;

namespace morvane {

// A number box with up-down arrows limited to min..max. The box carries `boxName` and
// its text field `editName`, the names of the edit and its up-down control.
QSpinBox* NewNumberBox(const QString& editName, const QString& boxName, int min, int max,
                       QWidget* parent);

// Drops every typed character other than the digits 0 to 9; editing and moving keys
// (backspace, delete, arrows) still work.
void AcceptDigitsOnly(QSpinBox* box);

// A drop-down list of `items` that does not accept typed text.
QComboBox* NewDropDownList(const QString& name, const std::vector<std::string>& items,
                           QWidget* parent);

// Sets a list's position from a settings field: a position outside the list selects
// nothing (the list then reads -1).
void SetListPosition(QComboBox* list, int position);

// A dialog's "OK" (default: Enter) and "Cancel" (Esc rejects) buttons, named `btn_OK` and
// `btn_Cancel`, in the platform's order. The caller connects "OK".
QDialogButtonBox* NewOkCancelButtons(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel);

}  // namespace morvane
