/*
 * Stands in for the UiServices dialogs in tests. Each call appends its arguments to a public
 * vector, then takes the next scripted answer from the front of a deque. A test therefore fills
 * boxAnswers or fileAnswers before it triggers a command, and inspects boxes, dialogs and opened
 * afterwards. Answers are used one per call, in order, shared by every call of the same kind.
 */
#pragma once

#include <QUrl>
#include <deque>
#include <vector>

#include "uiservices.h"

namespace morvane::test {

// Answers every box and dialog at once from scripted answers and records what was
// asked. Unscripted boxes answer with their default button (or Ok), dialogs as
// cancelled.
class RecordingUi : public UiServices {
  public:
    // Arguments of one Message call, kept so a test can check its icon, title, text and buttons.
    struct Box {
        QMessageBox::Icon icon;
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };
    // Arguments of one open or save dialog. The save flag tells the two apart, and proposed stays
    // empty for open dialogs.
    struct FileDialog {
        QString caption, filter, defaultSuffix, proposed;
        bool save = false;
    };

    QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) override {
        boxes.push_back({icon, title, text, buttons, defaultButton});
        if (!boxAnswers.empty()) {
            QMessageBox::StandardButton answer = boxAnswers.front();
            boxAnswers.pop_front();
            return answer;
        }
        // An unscripted box gets the caller's default button, or Ok when the caller passed
        // NoButton.
        return defaultButton != QMessageBox::NoButton ? defaultButton : QMessageBox::Ok;
    }
    QStringList OpenFileNames(QWidget*, const QString& caption, const QString& filter, bool,
                              bool, const QString& defaultSuffix) override {
        dialogs.push_back({caption, filter, defaultSuffix, {}, false});
        // An empty queue and a scripted empty string both give an empty list, which is what a
        // cancelled dialog gives.
        if (fileAnswers.empty())
            return {};
        QString answer = Next();
        return answer.isEmpty() ? QStringList() : QStringList{answer};
    }
    QString SaveFileName(QWidget*, const QString& caption, const QString& filter,
                         const QString& defaultSuffix, const QString& proposed) override {
        dialogs.push_back({caption, filter, defaultSuffix, proposed, true});
        return fileAnswers.empty() ? QString() : Next();
    }
    // Folder picking is not scripted, so it always answers as cancelled.
    QString ExistingDirectory(QWidget*, const QString&, const QString&) override { return {}; }
    bool OpenUrl(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    void ShowProperties(QWidget*, const QString&) override {}

    std::deque<QMessageBox::StandardButton> boxAnswers;
    std::deque<QString> fileAnswers;  // an empty string is a cancelled dialog
    std::vector<Box> boxes;
    std::vector<FileDialog> dialogs;
    std::vector<QUrl> opened;

  private:
    // Callers check that fileAnswers is non-empty first, because front() on an empty deque is
    // undefined.
    QString Next() {
        QString answer = fileAnswers.front();
        fileAnswers.pop_front();
        return answer;
    }
};

}  // namespace morvane::test
