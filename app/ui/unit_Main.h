#pragma once

#include <QImage>
#include <QMainWindow>
#include <filesystem>
#include <memory>
#include <vector>

#include "batchjob.h"
#include "importer.h"
#include "ioframe.h"
#include "jobsettings.h"
#include "unit_Settings.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;

namespace morvane {

class ImageListModel;
class ProjectCommands;
class ThumbnailView;
class UiServices;
class UpdateChecker;
class WorkerThread;

// The main window: the image list with its preview and the job's task options while
// editing, the coloured log while a job runs and after it. The decisions live in the
// core (settings, job, import); the window shows them and carries the job's reports to
// the UI thread.
class Tfrm_Main : public QMainWindow {
    Q_OBJECT
  public:
    // Loads the job settings from `settingsFile`; every close request writes them back
    // there. Message boxes, file dialogs and shell verbs go through `services`.
    Tfrm_Main(UiServices& services, std::filesystem::path settingsFile, QWidget* parent = nullptr);
    ~Tfrm_Main() override;

    // The window states around a job.
    enum class State { Editing, Starting, Running, Finished, FolderFailed };
    State CurrentState() const { return m_state; }

    // Files and folders waiting for the import dialog; the command line fills it before
    // the window is first shown.
    std::vector<std::filesystem::path> PendingPaths;
    // The current project file; empty when none. UpdateCaption shows it.
    QString ProjectPath;

    // The status text and the enabled state of the list commands.
    void UpdateStatus();
    // What the preview pane shows, for the selection as it stands.
    void UpdatePreview();
    // The import dialog over PendingPaths, modal; afterwards the list has the focus,
    // PendingPaths is empty and the status is updated.
    void ImportPending();
    // "Morvane", or the project's file name, " - " and "Morvane".
    void UpdateCaption();
    // Removes every row, as "Delete All" does (status and preview follow).
    void DeleteAllRows();

    const std::vector<ImageEntry>& Rows() const;
    JobSettings& Settings() { return m_settings; }
    // The controls follow the settings (after they were changed outside the window).
    void SettingsToControls();
    QString StatusText() const;
    // The path the preview pane holds (or is producing); empty when none.
    const std::filesystem::path& PreviewPath() const { return m_previewPath; }
    bool PreviewBusy() const { return m_previewBusy; }

  public slots:
    // Adds a row at its sorted place (the import dialog's rowAdded).
    void AddRow(const morvane::ImageEntry& entry);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private slots:
    void btn_StartClick();
    void btn_ProcessClick();
    void btn_CancelClick();
    void btn_OpenFolderClick();
    void btn_BrowseClick();
    void btn_ResizeClick();
    void btn_OptionsClick();
    void btn_TextOptionsClick();
    void cb_ResizeSelect(int index);
    void mnu_PasteClick();
    void mnu_SelectAllClick();
    void mnu_AddFolderClick();
    void mnu_AddImagesClick();
    void mnu_DeleteClick();
    void mnu_DeleteAllClick();
    void mnu_PropertiesClick();
    void mnu_OutputSettingsClick();
    void mnu_RestoreDefaultsClick();
    void lw_FilesOpen();
    void thr_PreviewTerminate();
    void thr_ProcessTerminate();
    void tmr_ElapsedTimer();
    void FirstShown();

  private:
    class JobBridge;
    friend class JobBridge;

    // A task's check box, its indicator, the controls it switches and its setting.
    struct TaskControls {
        bool JobSettings::*Field = nullptr;
        QCheckBox* Check = nullptr;
        QLabel* Indicator = nullptr;
        std::vector<QWidget*> Dependents;
    };

    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    QWidget* BuildListPanel();
    QWidget* BuildOptionsPanel();
    QWidget* BuildLogPanel();
    QAction* NewAction(const char* name, const QString& text, const QKeySequence& key = {});
    TaskControls MakeTask(QWidget* parent, bool JobSettings::*field, const char* checkName,
                          const char* indicatorName, const QString& text, const QString& hint);
    void ApplyTask(const TaskControls& task);
    void RefreshPresetList();
    void UpdatePasteState();
    void ClearPreview();
    void ShowPreviewHint();
    void SetPaneWhite(bool white);
    void CenterTip();
    void OpenSettingsDialog(SettingsPage page);
    std::vector<int> SelectedRowIndexes() const;
    bool DropPaths(QEvent* event);
    void SetCommandsEnabled(bool enabled);
    // Cancels a running job and waits for its worker.
    void StopJob();

    // The job's reports, on the UI thread.
    void WriteLog(const QString& text, const QColor& colour);
    void SetProgress(qint64 position, qint64 maximum);
    void EnterState(JobState state);
    void ShowJobMessage(JobMessageKind kind, const QString& text);

    UiServices& m_services;
    const std::filesystem::path m_settingsFile;
    JobSettings m_settings;
    State m_state = State::Editing;
    bool m_commandsEnabled = true;  // off from the job's start on until "Advance"
    bool m_firstShown = false;
    bool m_importing = false;  // the import dialog is open

    std::unique_ptr<JobBridge> m_bridge;
    std::unique_ptr<BatchProcessor> m_processor;  // owns ImageDoc and its TImageIO
    TImageIO m_sizeIO;                            // ImageIO: sizes for the import only
    TImageIO m_previewIO;                         // the preview worker's loader
    int32_t m_elapsedSeconds = 0;

    std::filesystem::path m_selectedPath;  // SelectedPath
    std::filesystem::path m_previewPath;   // the file the preview pane holds
    bool m_previewBusy = false;
    // Enter went down in the list: its release opens the file. An Enter that confirmed
    // a dialog comes back to the list as a release alone and opens nothing.
    bool m_enterPressedInList = false;
    QSize m_previewBox;
    QImage m_previewImage;  // written by the preview worker, read after it ended

    ImageListModel* m_model = nullptr;

    // Commands.
    QAction* act_New = nullptr;
    QAction* act_Open = nullptr;
    QAction* act_Save = nullptr;
    QAction* act_SaveAs = nullptr;
    QAction* act_Process = nullptr;
    QAction* act_Exit = nullptr;
    QAction* act_Paste = nullptr;
    QAction* act_SelectAll = nullptr;
    QAction* act_AddFolder = nullptr;
    QAction* act_AddImages = nullptr;
    QAction* act_Delete = nullptr;
    QAction* act_DeleteAll = nullptr;
    QAction* act_Properties = nullptr;
    QAction* act_OutputSettings = nullptr;
    QAction* act_UpdateOnStartup = nullptr;
    QAction* act_RestoreDefaults = nullptr;
    QAction* act_Help = nullptr;
    QAction* act_CheckForUpdate = nullptr;
    QAction* act_About = nullptr;
    std::vector<QAction*> m_commands;
    QMenu* mnu_File = nullptr;
    QMenu* mnu_Edit = nullptr;
    QMenu* mnu_Settings = nullptr;
    QMenu* mnu_Help = nullptr;
    QMenu* m_listMenu = nullptr;
    QToolBar* m_toolBar = nullptr;

    // Panels and controls.
    QWidget* pnl_Project = nullptr;
    QWidget* pnl_Log = nullptr;
    QSplitter* m_splitter = nullptr;
    QTreeView* lw_Files = nullptr;
    QFrame* pnl_Tip = nullptr;
    QLabel* lbl_Note = nullptr;
    QFrame* pnl_Preview = nullptr;
    ThumbnailView* img_Main = nullptr;
    QWidget* pnl_PreviewTip = nullptr;
    QLabel* lbl_Preview = nullptr;
    QFrame* pnl_Options = nullptr;
    QLineEdit* txt_Output = nullptr;
    QToolButton* btn_Browse = nullptr;
    TaskControls m_resize, m_convert, m_rename, m_watermark;
    QComboBox* cb_Resize = nullptr;
    QToolButton* btn_Resize = nullptr;
    QComboBox* cb_Convert = nullptr;
    QToolButton* btn_Options = nullptr;
    QLineEdit* txt_Rename = nullptr;
    QLineEdit* txt_Watermark = nullptr;
    QToolButton* btn_TextOptions = nullptr;
    QPlainTextEdit* log_Main = nullptr;
    QProgressBar* prg_Main = nullptr;
    QPushButton* btn_Process = nullptr;
    QPushButton* btn_Cancel = nullptr;
    QPushButton* btn_OpenFolder = nullptr;
    QLabel* m_statusText = nullptr;

    WorkerThread* thr_Process = nullptr;
    WorkerThread* thr_Preview = nullptr;
    QTimer* tmr_Elapsed = nullptr;
    QTimer* tmr_Update = nullptr;
    UpdateChecker* web_Update = nullptr;
    std::unique_ptr<ProjectCommands> m_project;  // New, Open..., Save, Save As...
};

}  // namespace morvane
