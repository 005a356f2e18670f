#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "imagebuffer.h"
#include "ioframe.h"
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

// A path as the dialogs hand it over.
inline QString Q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A small one-colour JPEG through our own writer, its folders made first.
inline void WriteJpeg(const std::filesystem::path& file, int width, int height) {
    std::filesystem::create_directories(file.parent_path());
    TImageBuffer buffer(width, height, pf24RGB);
    ASSERT_FALSE(buffer.IsEmpty());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            buffer.SetPixel24(x, y, TBGRTriple{40, 160, 220});
    }
    TImageIO io;
    io.SetIOBitmap(&buffer);
    io.SaveJpegFile(file);
    ASSERT_FALSE(io.Aborting.load());
}

}  // namespace morvane
