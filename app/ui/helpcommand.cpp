/*
 * Looks for the help page in the given folder or, when that is empty, beside the executable, and
 * hands it to the desktop's opener as a file URL. A missing file, or a path that is not a regular
 * file, brings up an information box instead.
 */
#include "helpcommand.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "uiservices.h"

namespace morvane {

void OpenHelpFile(UiServices& ui, QWidget* parent, const QString& folder) {
    const QString dir = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
    const QFileInfo help(QDir(dir).filePath(QString::fromLatin1(kHelpFileName)));
    if (help.isFile()) {
        ui.OpenUrl(QUrl::fromLocalFile(help.absoluteFilePath()));
        return;
    }
    ui.Message(parent, QMessageBox::Information, QStringLiteral("Information"),
               QStringLiteral("The help file is not found. Please re-install the program."));
}

}  // namespace morvane
