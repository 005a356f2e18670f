#pragma once

#include <QDialog>
#include <QString>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "importer.h"

class QLabel;
class QPushButton;
class QTimer;

namespace morvane {

class TImageIO;
class WorkerThread;

// The folder-import dialog: a borderless modal box that searches the pending paths for
// images (thr_Search), then adds each image found that is not in the list yet (thr_Add),
// showing its progress and offering "Abort". It closes itself when the import ends.
class Tfrm_Insert : public QDialog {
    Q_OBJECT
  public:
    // Search and add phases on workers when shown; sizes through `sizeIO` (the window's
    // stand-alone TImageIO); `existingRows` is the list as it stands. `sizeIO` must outlive
    // the dialog and serve nothing else while it is open.
    Tfrm_Insert(std::vector<std::filesystem::path> pendingPaths,
                std::vector<ImageEntry> existingRows, TImageIO& sizeIO, QWidget* parent = nullptr);
    // Stops a running phase and waits for its worker.
    ~Tfrm_Insert() override;

    // Replaces how the add phase reads a file's size text (ReadSizeText on `sizeIO` by
    // default); called on the add worker.
    void SetSizeReader(FolderImport::SizeReader reader);

    // Esc and the close box abort the import; the dialog closes when its phase stops.
    void reject() override;

  signals:
    void rowAdded(const morvane::ImageEntry& entry);  // on the UI thread, in order
    void progressChanged(const QString& text);        // each progress text, in order

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private slots:
    void btn_AbortClick();
    void thr_SearchFinish();
    void thr_AddFinish();
    void tmr_RefreshTimer();

  private:
    void thr_SearchExecute();
    void thr_AddExecute();
    // Called on a worker: hands the text to the UI thread.
    void PostProgress(const std::string& text);
    bool Running() const;

    std::vector<std::filesystem::path> m_pendingPaths;
    std::vector<ImageEntry> m_existingRows;
    FolderImport::SizeReader m_readSize;
    FolderImport m_import;
    // "Abort" pressed; keeps the request should it fall between the two phases.
    std::atomic<bool> m_abortClicked{false};
    bool m_started = false;
    bool m_ended = false;

    QLabel* img_Insert = nullptr;
    QLabel* lbl_Add = nullptr;
    QPushButton* btn_Abort = nullptr;
    WorkerThread* thr_Search = nullptr;
    WorkerThread* thr_Add = nullptr;
    QTimer* tmr_Refresh = nullptr;
};

}  // namespace morvane
