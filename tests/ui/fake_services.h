/*
 * Implements UiServices for tests without showing anything on screen. Message records each call's
 * icon, title and text in Messages and returns Answer. OpenFileNames and ExistingDirectory return
 * the Files and Folder a test set beforehand and keep the filter or caption they were given.
 * OpenUrl and ShowProperties append paths to Opened and Properties. A test sets the answer fields
 * before it triggers a command and reads the recorded fields afterwards.
 */
#pragma once

#include <QStringList>
#include <QUrl>
#include <vector>

#include "uiservices.h"

namespace morvane {

struct MessageCall {
    QMessageBox::Icon Icon;
    QString Title, Text;
};

// Answers every box with `Answer`, every dialog with what the test put in, and records
// the shell verbs it was asked for.
class FakeServices : public UiServices {
  public:
    QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons,
                                        QMessageBox::StandardButton) override {
        Messages.push_back({icon, title, text});
        return Answer;
    }
    QStringList OpenFileNames(QWidget*, const QString&, const QString& filter, bool, bool,
                              const QString&) override {
        LastFilter = filter;
        return Files;
    }
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&,
                         const QString&) override {
        return {};
    }
    QString ExistingDirectory(QWidget*, const QString& caption, const QString&) override {
        LastCaption = caption;
        return Folder;
    }
    bool OpenUrl(const QUrl& url) override {
        // Stored as a local path so tests can compare it with file names; a URL that is not a
        // local file would be stored as an empty string.
        Opened.push_back(url.toLocalFile());
        return true;
    }
    void ShowProperties(QWidget*, const QString& path) override { Properties.push_back(path); }

    QMessageBox::StandardButton Answer = QMessageBox::Ok;
    QStringList Files;
    QString Folder, LastFilter, LastCaption;
    std::vector<MessageCall> Messages;
    QStringList Opened, Properties;
};

}  // namespace morvane
