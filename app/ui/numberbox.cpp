#include "numberbox.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace morvane {

namespace {

class DigitsOnlyFilter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const QString text = static_cast<QKeyEvent*>(event)->text();
            // Control characters (backspace, delete, Enter, Esc) and keys without text
            // (arrows, Home, End) pass; a printable character must be a digit.
            for (QChar c : text) {
                if (c.isPrint() && !(c >= u'0' && c <= u'9'))
                    return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

QSpinBox* NewNumberBox(const QString& editName, const QString& boxName, int min, int max,
                       QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(boxName);
    box->setRange(min, max);
    box->setAccelerated(true);
    if (auto* edit = box->findChild<QLineEdit*>())
        edit->setObjectName(editName);
    return box;
}

void AcceptDigitsOnly(QSpinBox* box) {
    // Typed keys reach the spin box, which holds the focus and hands them to its edit
    // directly (past the edit's filters); keys sent to the edit itself are caught there.
    auto* filter = new DigitsOnlyFilter(box);
    box->installEventFilter(filter);
    if (auto* edit = box->findChild<QLineEdit*>())
        edit->installEventFilter(filter);
}

QComboBox* NewDropDownList(const QString& name, const std::vector<std::string>& items,
                           QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setObjectName(name);
    list->setEditable(false);
    for (const std::string& item : items)
        list->addItem(QString::fromStdString(item));
    return list;
}

void SetListPosition(QComboBox* list, int position) {
    list->setCurrentIndex(position >= 0 && position < list->count() ? position : -1);
}

QDialogButtonBox* NewOkCancelButtons(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
    ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setObjectName(QStringLiteral("btn_OK"));
    ok->setDefault(true);
    cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("btn_Cancel"));
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return buttons;
}

}  // namespace morvane
