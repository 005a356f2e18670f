/*
 * Implements the desktop's dialogs and the file properties view. Message and the file dialogs run
 * modally and return only once the user closes them; an empty list or string means the user
 * cancelled. ShowProperties first asks the session bus whether a FileManager1 service is running
 * or can be activated, then sends ShowItemProperties without waiting for the reply. When there is
 * no such service, or the call fails while the parent widget still exists, it falls back to
 * FilePropertiesDialog. That dialog reads the file's metadata and pixel size once, when it is
 * built.
 */
#include "desktopservices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "importer.h"
#include "ioframe.h"
#include "qtpaths.h"

namespace morvane {

namespace {

constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";

// Returns false when there is no session bus. A service that is not running but that the bus can
// start on demand also counts, since calling it starts it.
bool FileManagerAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    QDBusConnectionInterface* busInterface = bus.interface();
    if (busInterface->isServiceRegistered(kFileManagerService).value())
        return true;
    const QStringList activatable = busInterface->activatableServiceNames().value();
    return activatable.contains(kFileManagerService);
}

// The dialog sets WA_DeleteOnClose in its constructor, so the bare new is freed when the user
// closes it.
void ShowOwnProperties(QWidget* parent, const QString& path) {
    auto* dialog = new FilePropertiesDialog(path, parent);
    dialog->show();
}

// An invalid time, such as a creation time the file system does not keep, shows as an empty value
// instead of a made-up date.
QString DateText(const QDateTime& time) {
    return time.isValid() ? QLocale().toString(time, QLocale::LongFormat) : QString();
}

}  // namespace

QMessageBox::StandardButton DesktopServices::Message(QWidget* parent, QMessageBox::Icon icon,
                                                     const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    // File names and the update server's answer are text, never markup or links.
    box.setTextFormat(Qt::PlainText);
    // With NoButton, QMessageBox chooses the default button itself.
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // exec blocks until the box closes and returns the chosen standard button as an int.
    return QMessageBox::StandardButton(box.exec());
}

QStringList DesktopServices::OpenFileNames(QWidget* parent, const QString& caption,
                                           const QString& filter, bool multiple, bool showHidden,
                                           const QString& defaultSuffix) {
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(defaultSuffix);
    // Adds hidden entries to the dialog's current filter instead of replacing it, so files and
    // directories stay listed.
    if (showHidden)
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QString DesktopServices::SaveFileName(QWidget* parent, const QString& caption,
                                      const QString& filter, const QString& defaultSuffix,
                                      const QString& proposed) {
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(defaultSuffix);
    if (!proposed.isEmpty())
        dialog.selectFile(proposed);
    // Makes the dialog ask before an existing file is overwritten.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setSizeGripEnabled(true);
    // first() needs a non-empty list, so the list is checked before it is called.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

QString DesktopServices::ExistingDirectory(QWidget* parent, const QString& caption,
                                           const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

bool DesktopServices::OpenUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

void DesktopServices::ShowProperties(QWidget* parent, const QString& path) {
    if (!FileManagerAvailable()) {
        ShowOwnProperties(parent, path);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kFileManagerService, "/org/freedesktop/FileManager1",
                                       kFileManagerService, "ShowItemProperties");
    // The arguments follow the FileManager1 call: a list of file URIs, then a startup id, here
    // empty.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), parent);
    // The QPointer becomes null if the parent is destroyed before the reply, so no fallback is
    // opened on a dead parent.
    QPointer<QWidget> owner(parent);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, owner, path] {
        // Only an error reply opens the built-in sheet; a successful call leaves the file manager
        // to show its own.
        if (watcher->isError() && owner)
            ShowOwnProperties(owner, path);
        watcher->deleteLater();
    });
}

FilePropertiesDialog::FilePropertiesDialog(const QString& path, QWidget* parent) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("frm_Properties");
    const QFileInfo info(path);
    setWindowTitle(info.fileName() + " Properties");

    auto* form = new QFormLayout;
    auto* icon = new QLabel;
    icon->setPixmap(QFileIconProvider().icon(info).pixmap(32, 32));
    auto* name = new QLabel(info.fileName());
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(icon, name);

    auto addRow = [&](const QString& label, const QString& value) {
        auto* text = new QLabel(value);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, text);
    };
    addRow("Folder:", QDir::toNativeSeparators(info.absolutePath()));
    addRow("Type:", QMimeDatabase().mimeTypeForFile(info).comment());
    addRow("Size:", QLocale().toString(info.size()) + " bytes");
    addRow("Created:", DateText(info.birthTime()));
    addRow("Modified:", DateText(info.lastModified()));
    TImageIO io;
    // A text of "0x0" counts as no known pixel size, and the row is left out.
    const std::string size = ReadSizeText(io, ToPath(path));
    if (size != "0x0")
        addRow("Image size:", QString::fromStdString(size) + " pixels");

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so its rejected signal closes the dialog, which then
    // deletes itself.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

}  // namespace morvane
