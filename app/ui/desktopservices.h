#pragma once

#include <QDialog>

#include "uiservices.h"

namespace morvane {

// The desktop's real services: Qt's message boxes and file dialogs, the desktop's
// "open" through QDesktopServices, and a file's properties from the file manager over
// D-Bus (org.freedesktop.FileManager1), or from a small sheet of our own when no file
// manager answers.
class DesktopServices : public UiServices {
  public:
    QMessageBox::StandardButton Message(
        QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) override;
    QStringList OpenFileNames(QWidget* parent, const QString& caption, const QString& filter,
                              bool multiple, bool showHidden,
                              const QString& defaultSuffix) override;
    QString SaveFileName(QWidget* parent, const QString& caption, const QString& filter,
                         const QString& defaultSuffix, const QString& proposed) override;
    QString ExistingDirectory(QWidget* parent, const QString& caption,
                              const QString& start) override;
    bool OpenUrl(const QUrl& url) override;
    void ShowProperties(QWidget* parent, const QString& path) override;
};

// The properties sheet of our own: name, folder, type, size in bytes, dates and the
// image's pixel size. Not modal; it deletes itself when closed.
class FilePropertiesDialog : public QDialog {
    Q_OBJECT
  public:
    FilePropertiesDialog(const QString& path, QWidget* parent = nullptr);
};

}  // namespace morvane
