#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QUrl;
class QWidget;

namespace morvane {

// The modal boxes, file dialogs and shell verbs the windows use, behind one interface:
// the program passes the desktop's real ones, tests pass a replacement that answers at
// once (a real modal box would block an offscreen test).
class UiServices {
  public:
    virtual ~UiServices() = default;

    // A modal message box with a fixed title; returns the button that closed it. The text
    // is shown as plain text (it may hold file names or a server's answer).
    virtual QMessageBox::StandardButton Message(
        QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) = 0;

    // An open-file dialog; `filter` holds Qt name filters (";;" between them). A name
    // typed without an extension gets `defaultSuffix` (none when empty). Empty when
    // cancelled.
    virtual QStringList OpenFileNames(QWidget* parent, const QString& caption,
                                      const QString& filter, bool multiple, bool showHidden,
                                      const QString& defaultSuffix) = 0;
    // A save-file dialog that proposes `proposed` (a full path, or nothing when empty),
    // adds `defaultSuffix` to a name without one and asks before replacing a file. Empty
    // when cancelled.
    virtual QString SaveFileName(QWidget* parent, const QString& caption, const QString& filter,
                                 const QString& defaultSuffix, const QString& proposed) = 0;
    // A folder-browse dialog starting at `start`. Empty when cancelled.
    virtual QString ExistingDirectory(QWidget* parent, const QString& caption,
                                      const QString& start) = 0;

    // The shell's "open" verb: a file, a folder or a web page in its usual program.
    virtual bool OpenUrl(const QUrl& url) = 0;
    // The shell's "properties" verb for a file.
    virtual void ShowProperties(QWidget* parent, const QString& path) = 0;
};

}  // namespace morvane
