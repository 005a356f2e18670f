/*
 * Builds and runs the main window: a file list with a thumbnail preview and four task options, and
 * a log panel that replaces the list while a batch job runs. Rows live in an ImageListModel;
 * paste, drop, the add commands and project loading all fill PendingPaths and call ImportPending,
 * which adds rows through the insert dialog. The option controls write straight into m_settings,
 * which StartJob receives when a job begins. Job reports come back through JobBridge into
 * EnterState, WriteLog, SetProgress and ShowJobMessage, and the end of the worker thread leads to
 * thr_ProcessTerminate and FinishJob. A second worker loads the preview while an application-wide
 * event filter holds back input, and both workers are waited for before the window closes or is
 * destroyed.
 */
#include "unit_Main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <system_error>
#include <utility>

#include "helpcommand.h"
#include "imagefilefilter.h"
#include "imagelistmodel.h"
#include "joblists.h"
#include "projectcommands.h"
#include "qtpaths.h"
#include "shellfiles.h"
#include "thumbnail.h"
#include "uiservices.h"
#include "unit_About.h"
#include "unit_CustomSize.h"
#include "unit_Insert.h"
#include "unit_Settings.h"
#include "updatechecker.h"
#include "workerthread.h"

namespace morvane {

namespace {

// Used as the window title, as the caption of the restore question, and after the project file
// name in UpdateCaption.
constexpr const char* kCaption = "Morvane";
constexpr int kRightSideMinimum = 320;  // the preview and the options keep this much width
// A fixed height in pixels for the options frame, so the preview pane above it (stretch 1) takes
// all the remaining height on the right.
constexpr int kOptionsHeight = 336;

// Builds an icon from the resource path ":/pictures/<name>.svg"; for example "new" gives
// ":/pictures/new.svg".
QIcon Picture(const char* name) {
    return QIcon(QStringLiteral(":/pictures/%1.svg").arg(name));
}

// QString::fromStdString reads the bytes as UTF-8, and toStdString writes UTF-8, so the two
// helpers round-trip any text.
QString ToQString(const std::string& text) {
    return QString::fromStdString(text);
}
std::string ToStd(const QString& text) {
    return text.toStdString();
}

// Keeps the order of the items; an empty vector gives an empty list.
QStringList ToQStringList(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& item : items)
        list << ToQString(item);
    return list;
}

// The error_code overload keeps a filesystem error from throwing; such an error gives false. An
// empty path is rejected before the filesystem is asked.
bool IsDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Anything that exists and is not a directory counts as a file. An empty path or a failed
// existence check gives false.
bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) &&
           !std::filesystem::is_directory(path, ec);
}

// A fixed 26 x 24 tool button with a 16 px icon. The hint serves as both tooltip and accessible
// name, and auto-raise is off so the button frame is always drawn.
QToolButton* PictureButton(QWidget* parent, const char* name, const char* picture,
                           const QString& hint) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(Picture(picture));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(hint);
    button->setAccessibleName(hint);
    button->setAutoRaise(false);
    button->setFixedSize(26, 24);
    return button;
}

}  // namespace

// Carries the job's reports to the window: at once when they come from the UI thread
// (StartJob, FinishJob), queued in order when they come from the job's worker.
class Tfrm_Main::JobBridge : public JobObserver {
  public:
    // Holds a reference to the window, which owns the bridge through m_bridge, so the window
    // outlives every call the bridge receives.
    explicit JobBridge(Tfrm_Main& window) : m_window(window) {}

    // Text and colour are turned into Qt values before delivery, so the call carries only its own
    // copies; TColor is split into its red, green and blue parts.
    void WriteLog(const std::string& text, TColor colour) override {
        const QString line = ToQString(text);
        const QColor qcolour(ColorRed(colour), ColorGreen(colour), ColorBlue(colour));
        Deliver([w = &m_window, line, qcolour] { w->WriteLog(line, qcolour); });
    }
    // The 64-bit values pass unchanged; SetProgress clamps them to the int range of the bar.
    void Progress(int64_t position, int64_t maximum) override {
        Deliver([w = &m_window, position, maximum] { w->SetProgress(position, maximum); });
    }
    void StateChanged(JobState state) override {
        Deliver([w = &m_window, state] { w->EnterState(state); });
    }
    void ShowMessage(JobMessageKind kind, const std::string& text) override {
        const QString message = ToQString(text);
        Deliver([w = &m_window, kind, message] { w->ShowJobMessage(kind, message); });
    }

  private:
    // Every lambda captures a window pointer and copies of its arguments, never references to
    // them, because a queued call runs after the reporting method has returned.
    template <class Call>
    void Deliver(Call call) {
        QMetaObject::invokeMethod(&m_window, std::move(call), Qt::AutoConnection);
    }

    Tfrm_Main& m_window;
};

// m_processor is handed *m_bridge, so the bridge has to be constructed first; members are
// initialised in their order of declaration, not in the order of this list.
Tfrm_Main::Tfrm_Main(UiServices& services, std::filesystem::path settingsFile, QWidget* parent)
    : QMainWindow(parent),
      m_services(services),
      m_settingsFile(std::move(settingsFile)),
      m_bridge(std::make_unique<JobBridge>(*this)),
      m_processor(std::make_unique<BatchProcessor>(*m_bridge)) {
    setObjectName("frm_Main");
    setWindowIcon(Picture("morvane"));
    // Files side by side on every core; the log and the files are those of one worker.
    m_processor->SetRunOptions({.Workers = DefaultWorkerCount()});

    // thr_Process runs RunJob. QThread::finished is emitted from the worker, so the automatic
    // connection queues thr_ProcessTerminate onto the window's thread.
    thr_Process = new WorkerThread("thr_Process", this);
    thr_Process->Body = [this] { m_processor->RunJob(); };
    connect(thr_Process, &QThread::finished, this, &Tfrm_Main::thr_ProcessTerminate);
    thr_Preview = new WorkerThread("thr_Preview", this);
    // The body reads m_previewIO, m_previewPath and m_previewBox and writes m_previewImage.
    // UpdatePreview sets these before Start, and thr_PreviewTerminate reads the result only after
    // wait, so the two threads never touch them together.
    thr_Preview->Body = [this] {
        m_previewImage = LoadThumbnail(m_previewIO, m_previewPath, m_previewBox);
    };
    connect(thr_Preview, &QThread::finished, this, &Tfrm_Main::thr_PreviewTerminate);
    // Ticks once a second while a job runs; m_elapsedSeconds counts whole ticks. A job of 2.7 s
    // sees ticks at 1 s and 2 s and reports 2.
    tmr_Elapsed = new QTimer(this);
    tmr_Elapsed->setObjectName("tmr_Elapsed");
    tmr_Elapsed->setInterval(1000);
    connect(tmr_Elapsed, &QTimer::timeout, this, &Tfrm_Main::tmr_ElapsedTimer);
    // A single 500 ms delay before the update request. FirstShown starts it only when the settings
    // ask for an update check on startup.
    tmr_Update = new QTimer(this);
    tmr_Update->setObjectName("tmr_Update");
    tmr_Update->setSingleShot(true);
    tmr_Update->setInterval(500);
    web_Update = new UpdateChecker(m_services, this, {}, {}, this);
    connect(tmr_Update, &QTimer::timeout, web_Update, &UpdateChecker::StartRequest);
    // The hooks are listed in the order of ProjectWindowHooks' members: the full paths of all
    // rows, clearing the list, importing paths, reading the project path, and setting it together
    // with the caption.
    m_project = std::make_unique<ProjectCommands>(
        m_services, this,
        ProjectWindowHooks{[this] {
                               std::vector<std::filesystem::path> paths;
                               for (const ImageEntry& row : Rows())
                                   paths.push_back(row.FullPath);
                               return paths;
                           },
                           [this] { DeleteAllRows(); },
                           [this](std::vector<std::filesystem::path> paths) {
                               // A loaded project's paths take the same import route as paste,
                               // drop and the add commands.
                               PendingPaths = std::move(paths);
                               ImportPending();
                           },
                           [this] { return ToPath(ProjectPath); },
                           [this](const std::filesystem::path& path) {
                               ProjectPath = FromPath(path);
                               UpdateCaption();
                           }});

    // Created before the panels, because BuildListPanel gives it to lw_Files.
    m_model = new ImageListModel(this);

    // The actions come first because the menus and toolbar add them. web_Update already exists at
    // this point, which matters because act_CheckForUpdate is connected to it.
    BuildActions();
    BuildMenus();
    BuildToolBar();

    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(4, 4, 4, 4);
    // The list panel and the log panel share the central layout and only one is shown at a time;
    // the log appears in EnterState(Starting) and goes again in btn_ProcessClick.
    pnl_Project = BuildListPanel();
    pnl_Log = BuildLogPanel();
    centralLayout->addWidget(pnl_Project);
    centralLayout->addWidget(pnl_Log);
    pnl_Log->hide();
    setCentralWidget(central);

    QStatusBar* bar = statusBar();
    bar->setObjectName("sts_Bar");
    m_statusText = new QLabel(bar);
    m_statusText->setObjectName("lbl_Status");
    bar->addWidget(m_statusText, 1);

    // Any change to the rows or to the selection recounts the status text and the count-dependent
    // commands.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &Tfrm_Main::UpdateStatus);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &Tfrm_Main::UpdateStatus);
    connect(m_model, &QAbstractItemModel::modelReset, this, &Tfrm_Main::UpdateStatus);
    connect(lw_Files->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &Tfrm_Main::UpdateStatus);
    // The Paste command follows the clipboard as its contents change.
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
            &Tfrm_Main::UpdatePasteState);

    // Created: caption, the hint, the status, the indicators, then the settings.
    UpdateCaption();
    lbl_Note->setText(
        "To add images use the Add button.\nYou can also drag images from "
        "Windows Explorer.");
    UpdateStatus();
    // Each task's design state is applied and written into m_settings; LoadSettings then
    // overwrites these fields, and SettingsToControls brings the widgets into line with the loaded
    // values.
    for (const TaskControls* task : {&m_resize, &m_convert, &m_rename, &m_watermark})
        ApplyTask(*task);
    LoadSettings(m_settings, m_settingsFile);
    SettingsToControls();
    UpdatePasteState();

    // A client area of 792 x 730 below the menu bar, centred on the screen.
    setMinimumSize(640, 480);
    // With a menu bar hint of 22 px, for example, the window is resized to 792 x 752.
    resize(792, 730 + menuBar()->sizeHint().height());
    // The centring uses the size without the frame. With no primary screen, the window stays
    // wherever it was placed.
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

Tfrm_Main::~Tfrm_Main() {
    // The workers reach into the window's members; they must be gone first.
    StopJob();
    // wait without a timeout blocks until any preview load has returned.
    thr_Preview->wait();
}

// If thr_Process was never started or has already ended, wait returns true at once and Cancel is
// never called.
void Tfrm_Main::StopJob() {
    // The worker clears the cancel request when it begins, so a request made in that
    // moment is repeated until the worker has ended.
    while (!thr_Process->wait(QDeadlineTimer(20)))
        m_processor->Cancel();
}

// ---------------------------------------------------------------------------------------
// Building the window

QAction* Tfrm_Main::NewAction(const char* name, const QString& text, const QKeySequence& key) {
    // Each action is parented to the window and recorded in m_commands, so SetCommandsEnabled can
    // switch all of them. An empty key sequence leaves the action with no shortcut.
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    if (!key.isEmpty())
        action->setShortcut(key);
    // Shortcuts work wherever the focus is in the window.
    action->setShortcutContext(Qt::WindowShortcut);
    m_commands.push_back(action);
    return action;
}

// The tooltips spell out the shortcuts by hand, so a changed key sequence also needs its tooltip
// changed.
void Tfrm_Main::BuildActions() {
    act_New = NewAction("act_New", "New", QKeySequence(Qt::CTRL | Qt::Key_N));
    act_New->setIcon(Picture("new"));
    act_New->setToolTip("New (Ctrl+N)");
    act_Open = NewAction("act_Open", "Open...", QKeySequence(Qt::CTRL | Qt::Key_O));
    act_Open->setIcon(Picture("open"));
    act_Open->setToolTip("Open (Ctrl+O)");
    act_Save = NewAction("act_Save", "Save", QKeySequence(Qt::CTRL | Qt::Key_S));
    act_Save->setIcon(Picture("save"));
    act_Save->setToolTip("Save (Ctrl+S)");
    act_SaveAs = NewAction("act_SaveAs", "Save As...");
    act_Process = NewAction("act_Process", "Process Images", QKeySequence(Qt::Key_F9));
    act_Process->setIcon(Picture("process"));
    act_Process->setToolTip("Process Images (F9)");
    act_Exit = NewAction("act_Exit", "Exit");

    act_Paste = NewAction("act_Paste", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V));
    act_SelectAll = NewAction("act_SelectAll", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A));
    act_AddFolder = NewAction("act_AddFolder", "Add Folder...");
    act_AddFolder->setIcon(Picture("addfolder"));
    act_AddFolder->setToolTip("Add Folder");
    act_AddImages = NewAction("act_AddImages", "Add Images...", QKeySequence(Qt::CTRL | Qt::Key_D));
    act_AddImages->setIcon(Picture("addimages"));
    act_AddImages->setToolTip("Add Images (Ctrl+D)");
    act_Delete = NewAction("act_Delete", "Delete", QKeySequence(Qt::Key_Delete));
    act_DeleteAll = NewAction("act_DeleteAll", "Delete All");
    act_Properties = NewAction("act_Properties", "Properties...", QKeySequence(Qt::Key_F4));

    act_OutputSettings =
        NewAction("act_OutputSettings", "Output Settings...", QKeySequence(Qt::Key_F10));
    act_OutputSettings->setIcon(Picture("settings"));
    act_OutputSettings->setToolTip("Output Settings (F10)");
    act_UpdateOnStartup = NewAction("act_UpdateOnStartup", "Check for Update on Startup");
    act_UpdateOnStartup->setCheckable(true);
    act_RestoreDefaults = NewAction("act_RestoreDefaults", "Restore Default Settings");

    act_Help = NewAction("act_Help", "Help", QKeySequence(Qt::Key_F1));
    act_Help->setIcon(Picture("help"));
    act_Help->setToolTip("Help (F1)");
    act_CheckForUpdate = NewAction("act_CheckForUpdate", "Check for Update...");
    act_About = NewAction("act_About", "About...");

    connect(act_Process, &QAction::triggered, this, &Tfrm_Main::btn_StartClick);
    connect(act_Exit, &QAction::triggered, this, &QWidget::close);
    connect(act_Paste, &QAction::triggered, this, &Tfrm_Main::mnu_PasteClick);
    connect(act_SelectAll, &QAction::triggered, this, &Tfrm_Main::mnu_SelectAllClick);
    connect(act_AddFolder, &QAction::triggered, this, &Tfrm_Main::mnu_AddFolderClick);
    connect(act_AddImages, &QAction::triggered, this, &Tfrm_Main::mnu_AddImagesClick);
    connect(act_Delete, &QAction::triggered, this, &Tfrm_Main::mnu_DeleteClick);
    connect(act_DeleteAll, &QAction::triggered, this, &Tfrm_Main::mnu_DeleteAllClick);
    connect(act_Properties, &QAction::triggered, this, &Tfrm_Main::mnu_PropertiesClick);
    connect(act_OutputSettings, &QAction::triggered, this, &Tfrm_Main::mnu_OutputSettingsClick);
    // Writes through to the settings; SettingsToControls' setChecked reaches this too, but only
    // when the check state actually changes.
    connect(act_UpdateOnStartup, &QAction::toggled, this,
            [this](bool on) { m_settings.Update = on; });
    connect(act_RestoreDefaults, &QAction::triggered, this, &Tfrm_Main::mnu_RestoreDefaultsClick);
    connect(act_New, &QAction::triggered, this, [this] { m_project->New(); });
    connect(act_Open, &QAction::triggered, this, [this] { m_project->Open(); });
    connect(act_Save, &QAction::triggered, this, [this] { m_project->Save(); });
    connect(act_SaveAs, &QAction::triggered, this, [this] { m_project->SaveAs(); });
    connect(act_Help, &QAction::triggered, this, [this] { OpenHelpFile(m_services, this); });
    // Goes straight to the update checker, not through the window.
    connect(act_CheckForUpdate, &QAction::triggered, web_Update, &UpdateChecker::CheckForUpdate);
    // The About dialog is modal and lives on the stack, so it is destroyed as soon as the lambda
    // returns.
    connect(act_About, &QAction::triggered, this, [this] {
        Tfrm_About about(m_services, this);
        about.exec();
    });
}

// The same action objects go into the menus and the toolbar, so enabling or disabling one changes
// every place it appears.
void Tfrm_Main::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("mnu_Main");
    mnu_File = bar->addMenu("&File");
    mnu_File->setObjectName("mnu_File");
    mnu_File->addActions({act_New, act_Open});
    mnu_File->addSeparator();
    mnu_File->addActions({act_Save, act_SaveAs});
    mnu_File->addSeparator();
    mnu_File->addAction(act_Process);
    mnu_File->addSeparator();
    mnu_File->addAction(act_Exit);

    mnu_Edit = bar->addMenu("&Edit");
    mnu_Edit->setObjectName("mnu_Edit");
    m_listMenu = new QMenu(this);
    m_listMenu->setObjectName("pop_Files");
    // The context menu of the list repeats the Edit menu.
    for (QMenu* menu : {mnu_Edit, m_listMenu}) {
        menu->addActions({act_Paste, act_SelectAll});
        menu->addSeparator();
        menu->addActions({act_AddFolder, act_AddImages});
        menu->addSeparator();
        menu->addActions({act_Delete, act_DeleteAll});
        menu->addSeparator();
        menu->addAction(act_Properties);
        // The clipboard is checked again right before either menu opens.
        connect(menu, &QMenu::aboutToShow, this, &Tfrm_Main::UpdatePasteState);
    }

    mnu_Settings = bar->addMenu("&Settings");
    mnu_Settings->setObjectName("mnu_Settings");
    mnu_Settings->addAction(act_OutputSettings);
    mnu_Settings->addSeparator();
    mnu_Settings->addAction(act_UpdateOnStartup);
    mnu_Settings->addSeparator();
    mnu_Settings->addAction(act_RestoreDefaults);

    mnu_Help = bar->addMenu("&Help");
    mnu_Help->setObjectName("mnu_Help");
    mnu_Help->addAction(act_Help);
    mnu_Help->addSeparator();
    mnu_Help->addAction(act_CheckForUpdate);
    mnu_Help->addSeparator();
    mnu_Help->addAction(act_About);
}

// A null action marks a separator. widgetForAction returns the button the toolbar created for an
// action, which then gets its object name and a minimum size of 32 x 32.
void Tfrm_Main::BuildToolBar() {
    m_toolBar = addToolBar("Toolbar");
    m_toolBar->setObjectName("tlb_Main");
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setIconSize(QSize(24, 24));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    const std::pair<QAction*, const char*> buttons[] = {{act_New, "btn_New"},
                                                        {act_Open, "btn_Open"},
                                                        {act_Save, "btn_Save"},
                                                        {nullptr, nullptr},
                                                        {act_AddFolder, "btn_AddFolder"},
                                                        {act_AddImages, "btn_Add"},
                                                        {nullptr, nullptr},
                                                        {act_Process, "btn_Start"},
                                                        {act_OutputSettings, "btn_Settings"},
                                                        {nullptr, nullptr},
                                                        {act_Help, "btn_Help"}};
    for (const auto& [action, name] : buttons) {
        if (!action) {
            m_toolBar->addSeparator();
            continue;
        }
        m_toolBar->addAction(action);
        if (QWidget* button = m_toolBar->widgetForAction(action)) {
            button->setObjectName(name);
            button->setMinimumSize(32, 32);
        }
    }
}

// The view is read-only, with whole-row extended selection and no sorting. Drops are accepted on
// the viewport, and the window's eventFilter consumes drag and drop events there before the view
// can act on them.
QWidget* Tfrm_Main::BuildListPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("pnl_Project");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);

    m_splitter = new QSplitter(Qt::Horizontal, panel);
    m_splitter->setObjectName("spl_Main");
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter);

    lw_Files = new QTreeView(m_splitter);
    lw_Files->setObjectName("lw_Files");
    lw_Files->setModel(m_model);
    lw_Files->setRootIsDecorated(false);
    lw_Files->setItemsExpandable(false);
    lw_Files->setUniformRowHeights(true);
    lw_Files->setAllColumnsShowFocus(true);
    lw_Files->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lw_Files->setSelectionBehavior(QAbstractItemView::SelectRows);
    lw_Files->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lw_Files->setSortingEnabled(false);
    lw_Files->setContextMenuPolicy(Qt::CustomContextMenu);
    lw_Files->setAcceptDrops(true);
    lw_Files->setDragDropMode(QAbstractItemView::NoDragDrop);
    lw_Files->viewport()->setAcceptDrops(true);
    lw_Files->header()->setSectionsClickable(false);
    lw_Files->header()->setSectionsMovable(false);
    lw_Files->header()->setStretchLastSection(true);
    // The first column starts at 280 px; the last column stretches to fill the remaining width.
    lw_Files->setColumnWidth(0, 280);
    // The selection stays visible when the list loses the focus.
    QPalette palette = lw_Files->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    }
    lw_Files->setPalette(palette);
    // The view is filtered for keys and focus, and the viewport for mouse release, resize and
    // drops.
    lw_Files->installEventFilter(this);
    lw_Files->viewport()->installEventFilter(this);
    // The menu position arrives in viewport coordinates and is mapped to the screen before the
    // popup opens.
    connect(lw_Files, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        UpdatePasteState();
        m_listMenu->popup(lw_Files->viewport()->mapToGlobal(pos));
    });
    connect(lw_Files, &QAbstractItemView::doubleClicked, this, &Tfrm_Main::lw_FilesOpen);

    // A child of the viewport, so it floats over the empty list. UpdateStatus shows it only when
    // there are no rows, and CenterTip keeps it centred.
    pnl_Tip = new QFrame(lw_Files->viewport());
    pnl_Tip->setObjectName("pnl_Tip");
    pnl_Tip->setFrameShape(QFrame::Box);
    pnl_Tip->setAutoFillBackground(true);
    QPalette tipPalette = pnl_Tip->palette();
    tipPalette.setColor(QPalette::Window, Qt::white);
    tipPalette.setColor(QPalette::WindowText, QColor(0x40, 0x40, 0x40));
    pnl_Tip->setPalette(tipPalette);
    // The tip covers part of the viewport, so it also accepts drops and is filtered; otherwise a
    // drop landing on it would be lost.
    pnl_Tip->setAcceptDrops(true);
    pnl_Tip->installEventFilter(this);
    auto* tipLayout = new QVBoxLayout(pnl_Tip);
    tipLayout->setContentsMargins(14, 10, 14, 10);
    lbl_Note = new QLabel(pnl_Tip);
    lbl_Note->setObjectName("lbl_Note");
    lbl_Note->setAlignment(Qt::AlignCenter);
    tipLayout->addWidget(lbl_Note);

    auto* right = new QWidget(m_splitter);
    right->setObjectName("pnl_Right");
    right->setMinimumWidth(kRightSideMinimum);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(4);

    pnl_Preview = new QFrame(right);
    pnl_Preview->setObjectName("pnl_Preview");
    pnl_Preview->setFrameShape(QFrame::StyledPanel);
    pnl_Preview->setFrameShadow(QFrame::Sunken);
    pnl_Preview->setAutoFillBackground(true);
    pnl_Preview->setMinimumHeight(40);
    auto* previewLayout = new QGridLayout(pnl_Preview);
    previewLayout->setContentsMargins(6, 6, 6, 6);
    // The thumbnail and the "Preview" label share grid cell 0,0, so the label lies centred over
    // the empty thumbnail area. ShowPreviewHint switches the label on and off.
    img_Main = new ThumbnailView(pnl_Preview);
    img_Main->setObjectName("img_Main");
    previewLayout->addWidget(img_Main, 0, 0);
    pnl_PreviewTip = new QWidget(pnl_Preview);
    pnl_PreviewTip->setObjectName("pnl_PreviewTip");
    auto* previewTipLayout = new QVBoxLayout(pnl_PreviewTip);
    previewTipLayout->setContentsMargins(0, 0, 0, 0);
    lbl_Preview = new QLabel("Preview", pnl_PreviewTip);
    lbl_Preview->setObjectName("lbl_Preview");
    lbl_Preview->setEnabled(false);
    previewTipLayout->addWidget(lbl_Preview);
    previewLayout->addWidget(pnl_PreviewTip, 0, 0, Qt::AlignCenter);
    // The pane starts in the button colour used when no image is shown.
    SetPaneWhite(false);

    rightLayout->addWidget(pnl_Preview, 1);
    rightLayout->addWidget(BuildOptionsPanel());

    m_splitter->addWidget(lw_Files);
    m_splitter->addWidget(right);
    // Only the list takes extra width as the window grows; 433 + 359 = 792, the initial client
    // width.
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 0);
    m_splitter->setSizes({433, 792 - 433});
    return panel;
}

// field points at a bool member of JobSettings, and ApplyTask writes m_settings.*Field, so each
// task's checkbox maps onto exactly one settings flag.
Tfrm_Main::TaskControls Tfrm_Main::MakeTask(QWidget* parent, bool JobSettings::*field,
                                            const char* checkName, const char* indicatorName,
                                            const QString& text, const QString& hint) {
    TaskControls task;
    task.Field = field;
    task.Indicator = new QLabel(parent);
    task.Indicator->setObjectName(indicatorName);
    task.Indicator->setFixedSize(16, 16);
    task.Indicator->setToolTip(hint);
    task.Check = new QCheckBox(text, parent);
    task.Check->setObjectName(checkName);
    task.Check->setToolTip(hint);
    return task;
}

// The grid has three columns: 0 holds the 16 px indicators, 1 holds the stretching controls, and 2
// holds the small buttons. A control without a button spans columns 1 and 2.
QWidget* Tfrm_Main::BuildOptionsPanel() {
    pnl_Options = new QFrame;
    pnl_Options->setObjectName("pnl_Options");
    pnl_Options->setFrameShape(QFrame::StyledPanel);
    pnl_Options->setFixedHeight(kOptionsHeight);
    auto* grid = new QGridLayout(pnl_Options);
    grid->setContentsMargins(10, 8, 10, 10);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    grid->setColumnMinimumWidth(0, 16);
    grid->setColumnStretch(1, 1);

    auto* saveTo = new QLabel("Save to:", pnl_Options);
    saveTo->setObjectName("lbl_Output");
    txt_Output = new QLineEdit(pnl_Options);
    txt_Output->setObjectName("txt_Output");
    saveTo->setBuddy(txt_Output);
    btn_Browse = PictureButton(pnl_Options, "btn_Browse", "browse", "Browse for folder");
    // row advances as widgets are placed. After the output rows it is 2; the first task then uses
    // spacer row 2, check row 3 and control row 4, leaving row at 5.
    int row = 0;
    grid->addWidget(saveTo, row++, 0, 1, 3);
    grid->addWidget(txt_Output, row, 0, 1, 2);
    grid->addWidget(btn_Browse, row++, 2);

    // Dependents are the control and its button, if any, and ApplyTask enables them together with
    // the checkbox. The connected lambda keeps a reference to the task, which is valid because
    // every task is a member of the window.
    auto addTask = [&](TaskControls& task, QWidget* control, QWidget* button) {
        grid->setRowMinimumHeight(row, 8);
        ++row;
        grid->addWidget(task.Indicator, row, 0, Qt::AlignVCenter);
        grid->addWidget(task.Check, row++, 1, 1, 2);
        grid->addWidget(control, row, 1, 1, button ? 1 : 2);
        if (button)
            grid->addWidget(button, row, 2);
        ++row;
        task.Dependents = {control};
        if (button)
            task.Dependents.push_back(button);
        connect(task.Check, &QCheckBox::toggled, this, [this, &task] { ApplyTask(task); });
    };

    m_resize = MakeTask(pnl_Options, &JobSettings::Resize, "chk_Resize", "img_Resize", "Resize",
                        "Change the height and width of images.");
    m_resize.Check->setChecked(true);  // the design state; the settings decide
    cb_Resize = new QComboBox(pnl_Options);
    cb_Resize->setObjectName("cb_Resize");
    btn_Resize = PictureButton(pnl_Options, "btn_Resize", "editsize", "Edit custom size");
    addTask(m_resize, cb_Resize, btn_Resize);

    m_convert = MakeTask(pnl_Options, &JobSettings::Convert, "chk_Convert", "img_Convert",
                         "Convert", "Save images in other graphic format.");
    cb_Convert = new QComboBox(pnl_Options);
    cb_Convert->setObjectName("cb_Convert");
    // The convert list is filled once here. The resize list depends on the settings and is filled
    // by RefreshPresetList.
    cb_Convert->addItems(ToQStringList(ConvertListItems()));
    btn_Options = PictureButton(pnl_Options, "btn_Options", "options", "Settings");
    addTask(m_convert, cb_Convert, btn_Options);

    m_rename = MakeTask(pnl_Options, &JobSettings::Rename, "chk_Rename", "img_Rename", "Rename",
                        "Change the name of images.");
    txt_Rename = new QLineEdit(pnl_Options);
    txt_Rename->setObjectName("txt_Rename");
    addTask(m_rename, txt_Rename, nullptr);

    m_watermark = MakeTask(pnl_Options, &JobSettings::Watermark, "chk_Watermark", "img_Watermark",
                           "Add watermark", "Add the watermark to images.");
    txt_Watermark = new QLineEdit(pnl_Options);
    txt_Watermark->setObjectName("txt_Watermark");
    btn_TextOptions = PictureButton(pnl_Options, "btn_TextOptions", "selectimage", "Select image");
    addTask(m_watermark, txt_Watermark, btn_TextOptions);
    // The row after the last task takes the leftover height, keeping the tasks packed at the top.
    grid->setRowStretch(row, 1);

    // The controls write through to the settings at once; the job takes a copy of them.
    connect(txt_Output, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_settings.Output = ToStd(text); });
    connect(txt_Rename, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_settings.RenameText = ToStd(text); });
    connect(txt_Watermark, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_settings.WatermarkPath = ToStd(text); });
    // currentIndexChanged also fires on changes made in code, which is why SettingsToControls
    // blocks cb_Convert's signals. cb_Resize uses activated, which fires only on a user's choice,
    // so RefreshPresetList never reaches cb_ResizeSelect.
    connect(cb_Convert, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_settings.ConvertItem = index; });
    connect(cb_Resize, &QComboBox::activated, this, &Tfrm_Main::cb_ResizeSelect);
    connect(btn_Browse, &QToolButton::clicked, this, &Tfrm_Main::btn_BrowseClick);
    connect(btn_Resize, &QToolButton::clicked, this, &Tfrm_Main::btn_ResizeClick);
    connect(btn_Options, &QToolButton::clicked, this, &Tfrm_Main::btn_OptionsClick);
    connect(btn_TextOptions, &QToolButton::clicked, this, &Tfrm_Main::btn_TextOptionsClick);
    return pnl_Options;
}

QWidget* Tfrm_Main::BuildLogPanel() {
    auto* panel = new QWidget;
    panel->setObjectName("pnl_Log");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    log_Main = new QPlainTextEdit(panel);
    log_Main->setObjectName("log_Main");
    log_Main->setReadOnly(true);
    log_Main->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_Main->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_Main->setUndoRedoEnabled(false);
    log_Main->installEventFilter(this);
    QPalette palette = log_Main->palette();
    palette.setColor(QPalette::Base, Qt::white);
    log_Main->setPalette(palette);
    layout->addWidget(log_Main, 1);

    // A range of 0 to 1 at value 0 shows an empty bar until the first SetProgress call.
    prg_Main = new QProgressBar(panel);
    prg_Main->setObjectName("prg_Main");
    prg_Main->setRange(0, 1);
    prg_Main->setValue(0);
    prg_Main->setTextVisible(false);
    layout->addWidget(prg_Main);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 2);
    btn_OpenFolder = new QPushButton("Open folder", panel);
    btn_OpenFolder->setObjectName("btn_OpenFolder");
    // Returns from the log to the list once a job has ended; see btn_ProcessClick.
    btn_Process = new QPushButton("Advance", panel);
    btn_Process->setObjectName("btn_Process");
    btn_Cancel = new QPushButton("Cancel", panel);
    btn_Cancel->setObjectName("btn_Cancel");
    for (QPushButton* button : {btn_OpenFolder, btn_Process, btn_Cancel})
        button->setMinimumWidth(96);
    buttons->addWidget(btn_OpenFolder);
    buttons->addStretch(1);
    buttons->addWidget(btn_Process);
    buttons->addWidget(btn_Cancel);
    layout->addLayout(buttons);

    connect(btn_OpenFolder, &QPushButton::clicked, this, &Tfrm_Main::btn_OpenFolderClick);
    connect(btn_Process, &QPushButton::clicked, this, &Tfrm_Main::btn_ProcessClick);
    connect(btn_Cancel, &QPushButton::clicked, this, &Tfrm_Main::btn_CancelClick);
    return panel;
}

// ---------------------------------------------------------------------------------------
// Settings and task controls

void Tfrm_Main::ApplyTask(const TaskControls& task) {
    // Enables the dependent controls, draws the indicator at the label's device pixel ratio so it
    // stays sharp, sets a "checked" property on the label and writes the flag through the member
    // pointer.
    const bool on = task.Check->isChecked();
    for (QWidget* control : task.Dependents)
        control->setEnabled(on);
    task.Indicator->setPixmap(Picture(on ? "checked" : "unchecked")
                                  .pixmap(QSize(16, 16), task.Indicator->devicePixelRatioF()));
    task.Indicator->setProperty("checked", on);
    m_settings.*task.Field = on;
}

// Signals are blocked while the list is refilled. An index outside the new list becomes -1 (no
// item) in the combo box, but m_settings.ResizeItem keeps its value; for example, 5 with three
// presets shows nothing and stays 5.
void Tfrm_Main::RefreshPresetList() {
    QSignalBlocker block(cb_Resize);
    cb_Resize->clear();
    cb_Resize->addItems(ToQStringList(ResizePresetListItems(m_settings)));
    const int item = m_settings.ResizeItem;
    cb_Resize->setCurrentIndex(item >= 0 && item < cb_Resize->count() ? item : -1);
}

void Tfrm_Main::SettingsToControls() {
    // Copies first: setting one control writes its field back through its handler.
    const JobSettings settings = m_settings;
    txt_Output->setText(ToQString(settings.Output));
    txt_Rename->setText(ToQString(settings.RenameText));
    txt_Watermark->setText(ToQString(settings.WatermarkPath));
    RefreshPresetList();
    {
        QSignalBlocker block(cb_Convert);
        const int item = settings.ConvertItem;
        cb_Convert->setCurrentIndex(item >= 0 && item < cb_Convert->count() ? item : -1);
    }
    // setChecked emits toggled only when the state changes, so ApplyTask is called for each task
    // explicitly.
    const std::pair<TaskControls*, bool> tasks[] = {{&m_resize, settings.Resize},
                                                    {&m_convert, settings.Convert},
                                                    {&m_rename, settings.Rename},
                                                    {&m_watermark, settings.Watermark}};
    for (const auto& [task, on] : tasks) {
        task->Check->setChecked(on);
        ApplyTask(*task);
    }
    act_UpdateOnStartup->setChecked(settings.Update);
    // Restores the full copy, undoing any field that a control's handler rewrote while the widgets
    // were being set.
    m_settings = settings;
}

// The new index is stored before ApplyPreset, so ApplyPreset receives the chosen preset.
void Tfrm_Main::cb_ResizeSelect(int index) {
    m_settings.ResizeItem = index;
    ApplyPreset(m_settings);
}

void Tfrm_Main::btn_ResizeClick() {
    {
        // The dialog is scoped so it is gone before the list is rebuilt.
        Tfrm_Size dialog(m_settings, this);
        dialog.exec();
    }
    // Whichever button closed the dialog.
    RefreshPresetList();
    ApplyPreset(m_settings);
}

void Tfrm_Main::OpenSettingsDialog(SettingsPage page) {
    Tfrm_Settings dialog(m_settings, page, this);
    dialog.exec();
}

void Tfrm_Main::mnu_OutputSettingsClick() {
    OpenSettingsDialog(SettingsPage::General);
}

void Tfrm_Main::btn_OptionsClick() {
    // The page of the chosen format.
    OpenSettingsDialog(SettingsPageOfConvertItem(m_settings.ConvertItem));
}

void Tfrm_Main::btn_TextOptionsClick() {
    // A cancelled dialog returns an empty list and leaves the text as it was. Otherwise the first
    // file is used, and its textChanged handler updates WatermarkPath.
    const QStringList files = m_services.OpenFileNames(
        this, "Select image", QtNameFilters(kImageFileFilter), false, true, {});
    if (!files.isEmpty())
        txt_Watermark->setText(files.first());
}

void Tfrm_Main::btn_BrowseClick() {
    // The dialog starts at the current output text; a chosen folder reaches m_settings.Output
    // through txt_Output's handler.
    const QString folder = m_services.ExistingDirectory(
        this, "Specify a directory where images should be saved.", txt_Output->text());
    if (!folder.isEmpty())
        txt_Output->setText(folder);
}

void Tfrm_Main::mnu_RestoreDefaultsClick() {
    // Yes is the default button; any other answer, including closing the box, leaves the settings
    // untouched.
    if (m_services.Message(this, QMessageBox::Question, kCaption,
                           "Are you sure you want to restore default settings?",
                           QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::Yes) != QMessageBox::Yes) {
        return;
    }
    RestoreDefaults(m_settings);
    SettingsToControls();
}

// ---------------------------------------------------------------------------------------
// The list

const std::vector<ImageEntry>& Tfrm_Main::Rows() const {
    // A reference into the model; any insertion or removal of rows can invalidate it.
    return m_model->Rows();
}

void Tfrm_Main::AddRow(const ImageEntry& entry) {
    m_model->AddSorted(entry);
}

// Sorted ascending, so front() is the topmost selected row; selecting rows 7, 2 and 5 gives 2, 5,
// 7.
std::vector<int> Tfrm_Main::SelectedRowIndexes() const {
    std::vector<int> rows;
    for (const QModelIndex& index : lw_Files->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

QString Tfrm_Main::StatusText() const {
    return m_statusText->text();
}

// Recomputes the tip, the command states and the status text from the row count and the selection.
// For example, 3 rows with 1 selected reads "3 images (1 selected)", a single row reads "1 image",
// and an empty list shows the tip with no text.
void Tfrm_Main::UpdateStatus() {
    const int count = m_model->rowCount();
    const int selected = int(lw_Files->selectionModel()->selectedRows().size());
    pnl_Tip->setVisible(count == 0);
    if (count == 0)
        CenterTip();
    // Delete and Properties follow only the selection.
    act_Properties->setEnabled(selected > 0);
    act_Delete->setEnabled(selected > 0);
    // While a job runs the commands stay off; "Advance" brings them back.
    if (m_commandsEnabled) {
        act_SelectAll->setEnabled(count > 0);
        act_DeleteAll->setEnabled(count > 0);
        act_Process->setEnabled(count > 0);
    }
    if (m_state == State::Editing)
        btn_Process->setEnabled(count > 0);

    QString text;
    if (count > 0) {
        text = QString::number(count) + (count == 1 ? " image" : " images");
        if (selected > 0)
            text += " (" + QString::number(selected) + " selected)";
    }
    m_statusText->setText(text);
}

// The tip is sized to fit its label and then centred in the viewport; this runs on every viewport
// resize and whenever the list becomes empty.
void Tfrm_Main::CenterTip() {
    pnl_Tip->adjustSize();
    QRect box(QPoint(0, 0), pnl_Tip->size());
    box.moveCenter(lw_Files->viewport()->rect().center());
    pnl_Tip->move(box.topLeft());
}

void Tfrm_Main::UpdatePasteState() {
    // Paste stays off during a job, even when the clipboard holds local paths.
    act_Paste->setEnabled(m_commandsEnabled &&
                          !LocalPathsOf(QApplication::clipboard()->mimeData()).empty());
}

// The preview shows only a single selected row, so selecting all keeps it only when the list has
// exactly one row.
void Tfrm_Main::mnu_SelectAllClick() {
    lw_Files->selectAll();
    if (SelectedRowIndexes().size() != 1)
        ClearPreview();
    ShowPreviewHint();
}

void Tfrm_Main::mnu_DeleteClick() {
    const std::vector<int> selected = SelectedRowIndexes();
    if (selected.empty())
        return;
    // When every row is selected, the whole model is cleared rather than the rows being removed
    // one by one.
    if (int(selected.size()) == m_model->rowCount())
        m_model->Clear();
    else
        m_model->RemoveRows(selected);
    UpdateStatus();
    // If the removal left no selection the preview is emptied; UpdatePreview then loads the newly
    // selected row, if there is one.
    if (SelectedRowIndexes().empty())
        ClearPreview();
    UpdatePreview();
}

void Tfrm_Main::mnu_DeleteAllClick() {
    DeleteAllRows();
}

// Shared by Delete All and the project's clear hook.
void Tfrm_Main::DeleteAllRows() {
    m_model->Clear();
    UpdateStatus();
    ClearPreview();
    UpdatePreview();
}

void Tfrm_Main::mnu_PropertiesClick() {
    const std::vector<int> selected = SelectedRowIndexes();
    if (selected.empty())
        return;
    // Only the topmost selected row is shown; a path that is no longer a file is skipped silently.
    const std::filesystem::path& path = Rows()[size_t(selected.front())].FullPath;
    if (IsFile(path))
        m_services.ShowProperties(this, FromPath(path));
}

void Tfrm_Main::lw_FilesOpen() {
    const std::vector<int> selected = SelectedRowIndexes();
    if (selected.empty())
        return;
    // A failure of the desktop's "open" is not reported.
    m_services.OpenUrl(QUrl::fromLocalFile(FromPath(Rows()[size_t(selected.front())].FullPath)));
}

void Tfrm_Main::mnu_PasteClick() {
    // Replaces any pending paths with those on the clipboard.
    PendingPaths = LocalPathsOf(QApplication::clipboard()->mimeData());
    if (!PendingPaths.empty())
        ImportPending();
}

void Tfrm_Main::mnu_AddImagesClick() {
    const QStringList files =
        m_services.OpenFileNames(this, "Add Images", QtNameFilters(kImageFileFilter), true, true, {});
    if (files.isEmpty())
        return;
    // Each chosen file becomes one pending path, in the order the dialog returned them.
    PendingPaths.clear();
    for (const QString& file : files)
        PendingPaths.push_back(ToPath(file));
    ImportPending();
}

void Tfrm_Main::mnu_AddFolderClick() {
    const QString folder =
        m_services.ExistingDirectory(this, "Select a directory containing photos.", QString());
    if (folder.isEmpty())
        return;
    // The folder itself is passed on as the only pending path.
    PendingPaths = {ToPath(folder)};
    ImportPending();
}

void Tfrm_Main::ImportPending() {
    // One import at a time: a call queued before the dialog opened (the first showing,
    // a drop) finds it running; the running import has taken the pending paths already.
    if (m_importing)
        return;
    m_importing = true;
    {
        // The dialog is given the pending paths, the rows already in the list and m_sizeIO. Each
        // rowAdded signal inserts a row at once while the dialog is still open.
        Tfrm_Insert dialog(PendingPaths, Rows(), m_sizeIO, this);
        connect(&dialog, &Tfrm_Insert::rowAdded, this, &Tfrm_Main::AddRow);
        dialog.exec();
    }
    m_importing = false;
    lw_Files->setFocus();
    // The paths are cleared after the import, whichever way the dialog closed.
    PendingPaths.clear();
    UpdateStatus();
}

// Drag and drop events are always reported as handled, so the view never processes them. Paths are
// accepted only while editing and only when the data holds local paths.
bool Tfrm_Main::DropPaths(QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (m_state == State::Editing && !LocalPathsOf(drag->mimeData()).empty())
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            std::vector<std::filesystem::path> paths = LocalPathsOf(drop->mimeData());
            if (m_state != State::Editing || paths.empty())
                return true;
            drop->acceptProposedAction();
            PendingPaths = std::move(paths);
            // The drag source waits for the drop to return; the import runs after it.
            QTimer::singleShot(0, this, &Tfrm_Main::ImportPending);
            return true;
        }
        default:
            return false;
    }
}

// Installed on the list view, its viewport, the tip and the log, and on the whole application
// while a preview loads.
bool Tfrm_Main::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // While the preview worker runs the window takes no input, so that the selection
    // cannot change under it.
    if (m_previewBusy && (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                          type == QEvent::MouseButtonDblClick || type == QEvent::KeyPress ||
                          type == QEvent::KeyRelease || type == QEvent::Wheel ||
                          type == QEvent::Shortcut || type == QEvent::ShortcutOverride)) {
        // Only input aimed at this window's widgets, or at actions parented to it, is swallowed;
        // other windows, such as a message box, keep working.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window() == this)
            return true;
        if (auto* action = qobject_cast<QAction*>(watched); action && action->parent() == this)
            return true;
    }
    if (watched == lw_Files->viewport() || watched == pnl_Tip) {
        if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop)
            return DropPaths(event);
    }
    if (watched == lw_Files->viewport()) {
        // A click is handled by the view first; the zero-delay call runs UpdatePreview after the
        // selection has changed.
        if (type == QEvent::Resize)
            CenterTip();
        else if (type == QEvent::MouseButtonRelease)
            QTimer::singleShot(0, this, &Tfrm_Main::UpdatePreview);
    } else if (watched == lw_Files && (type == QEvent::KeyPress || type == QEvent::KeyRelease)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The file opens on the release, and only after a press seen in the list. An Enter pressed
        // elsewhere, for example one that closed a dialog, whose release lands in the list does
        // nothing. Both press and release are consumed, so the view does not act on them.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (type == QEvent::KeyPress) {
                m_enterPressedInList = true;
            } else if (std::exchange(m_enterPressedInList, false)) {
                lw_FilesOpen();
            }
            return true;
        }
        // Arrow and other keys that move the selection refresh the preview once they are released;
        // repeated releases from a held key are skipped, so a load does not start for every step.
        if (type == QEvent::KeyRelease && !key->isAutoRepeat())
            UpdatePreview();
    } else if (watched == lw_Files && type == QEvent::FocusOut) {
        // Losing the focus between press and release cancels the pending open.
        m_enterPressedInList = false;
    } else if (watched == log_Main && type == QEvent::KeyPress) {
        // Enter in the log presses the panel's default button.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // EnterState makes only one of these two buttons the default at a time.
            for (QPushButton* button : {btn_Cancel, btn_Process}) {
                if (button->isDefault() && button->isEnabled()) {
                    button->click();
                    return true;
                }
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// The preview

void Tfrm_Main::SetPaneWhite(bool white) {
    // White while an image is shown or loading, otherwise the application's button colour.
    QPalette palette = pnl_Preview->palette();
    palette.setColor(QPalette::Window,
                     white ? QColor(Qt::white) : QApplication::palette().color(QPalette::Button));
    pnl_Preview->setPalette(palette);
}

// While the worker runs, m_previewPath is kept, because the worker is reading it and UpdatePreview
// later compares against it.
void Tfrm_Main::ClearPreview() {
    img_Main->Clear();
    if (!m_previewBusy)
        m_previewPath.clear();
}

void Tfrm_Main::ShowPreviewHint() {
    // While a load is running the hint stays hidden, even though no image is shown yet.
    const bool none = img_Main->Image().isNull() && !m_previewBusy;
    pnl_PreviewTip->setVisible(none);
    SetPaneWhite(!none);
}

// Starts a load only for a single selected row whose path differs from the one last loaded. Any
// other selection clears the preview and shows the hint. Nothing happens while a load is already
// running.
void Tfrm_Main::UpdatePreview() {
    if (m_previewBusy)
        return;
    const std::vector<int> selected = SelectedRowIndexes();
    m_selectedPath =
        selected.empty() ? std::filesystem::path() : Rows()[size_t(selected.front())].FullPath;
    if (!m_selectedPath.empty() && selected.size() == 1) {
        if (m_previewPath == m_selectedPath)
            return;
        pnl_PreviewTip->hide();
        SetPaneWhite(true);
        img_Main->Clear();
        m_previewPath = m_selectedPath;
        // The load box is the viewer size, at least 64 x 64, in device pixels; a 300 x 200 viewer
        // at ratio 1.5 gives 450 x 300.
        m_previewBox = img_Main->size().expandedTo(QSize(64, 64)) * img_Main->devicePixelRatioF();
        m_previewImage = QImage();
        m_previewBusy = true;
        // The application-wide filter is installed before the worker starts, so no click or key
        // can change the selection while the load runs.
        qApp->installEventFilter(this);
        thr_Preview->Start();
        return;
    }
    if (!m_previewPath.empty())
        ClearPreview();
    ShowPreviewHint();
}

void Tfrm_Main::thr_PreviewTerminate() {
    // wait guarantees the body has returned before m_previewImage is read.
    thr_Preview->wait();
    qApp->removeEventFilter(this);
    m_previewBusy = false;
    QImage image = std::move(m_previewImage);
    // The ratio lets the image show at its logical size; 450 x 300 pixels at 1.5 fill a 300 x 200
    // viewer.
    image.setDevicePixelRatio(img_Main->devicePixelRatioF());
    img_Main->SetImage(image);
    // A file that could not be read shows the hint again; it is not read once more
    // until another row was chosen.
    ShowPreviewHint();
}

// ---------------------------------------------------------------------------------------
// The job

void Tfrm_Main::SetCommandsEnabled(bool enabled) {
    m_commandsEnabled = enabled;
    m_toolBar->setEnabled(enabled);
    menuBar()->setEnabled(enabled);
    for (QAction* action : m_commands)
        action->setEnabled(enabled);
}

void Tfrm_Main::btn_StartClick() {
    // Any outcome of StartJob other than Started leaves the thread and the timer untouched.
    if (thr_Process->isRunning() || m_state == State::Running)
        return;  // one job at a time
    if (m_processor->StartJob(m_settings, Rows()) != StartOutcome::Started)
        return;
    // The counter is reset and the timer started before the worker begins, so the first second is
    // counted.
    m_elapsedSeconds = 0;
    tmr_Elapsed->start();
    thr_Process->Start();
}

void Tfrm_Main::EnterState(JobState state) {
    switch (state) {
        case JobState::Starting:
            m_state = State::Starting;
            // Clearing the selection first lets UpdatePreview empty the preview before the list is
            // hidden.
            lw_Files->clearSelection();
            UpdatePreview();
            pnl_Project->hide();
            pnl_Log->show();
            btn_OpenFolder->setEnabled(false);
            btn_Cancel->setEnabled(true);
            btn_Process->setDefault(false);
            btn_Process->setEnabled(false);
            btn_Cancel->setDefault(true);
            log_Main->setFocus();
            log_Main->clear();
            prg_Main->setValue(0);
            break;
        case JobState::Running:
            m_state = State::Running;
            // The commands are switched off only when the job reports Running; in Starting they
            // are still on.
            SetCommandsEnabled(false);
            break;
        case JobState::Finished:
        case JobState::FolderFailed: {
            // Either way "Advance" leads back; there is a folder to open only after a job.
            const bool finished = state == JobState::Finished;
            m_state = finished ? State::Finished : State::FolderFailed;
            btn_OpenFolder->setEnabled(finished);
            btn_Cancel->setDefault(false);
            btn_Cancel->setEnabled(false);
            btn_Process->setEnabled(true);
            btn_Process->setDefault(true);
            btn_Process->setFocus();
            break;
        }
    }
}

// Each line after the first starts a new block, so the log never begins with an empty line; the
// view then scrolls to the bottom.
void Tfrm_Main::WriteLog(const QString& text, const QColor& colour) {
    QTextCharFormat format;
    format.setForeground(colour);
    QTextCursor cursor(log_Main->document());
    cursor.movePosition(QTextCursor::End);
    if (!log_Main->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text, format);
    log_Main->verticalScrollBar()->setValue(log_Main->verticalScrollBar()->maximum());
}

void Tfrm_Main::SetProgress(qint64 position, qint64 maximum) {
    // A progress bar counts in int; a job's rows stay far below that.
    const int top = int(std::clamp<qint64>(maximum, 1, INT_MAX));
    prg_Main->setRange(0, top);
    prg_Main->setValue(int(std::clamp<qint64>(position, 0, top)));
}

void Tfrm_Main::ShowJobMessage(JobMessageKind kind, const QString& text) {
    // Any kind other than Warning is shown as an error.
    if (kind == JobMessageKind::Warning)
        m_services.Message(this, QMessageBox::Warning, "Warning", text);
    else
        m_services.Message(this, QMessageBox::Critical, "Error", text);
}

void Tfrm_Main::thr_ProcessTerminate() {
    // The wait makes sure RunJob has returned before FinishJob receives the elapsed count.
    thr_Process->wait();
    tmr_Elapsed->stop();
    m_processor->FinishJob(m_elapsedSeconds);
}

void Tfrm_Main::tmr_ElapsedTimer() {
    ++m_elapsedSeconds;
}

void Tfrm_Main::btn_CancelClick() {
    // Only requests the cancel; the worker ends later, and thr_ProcessTerminate follows it.
    m_processor->Cancel();
}

void Tfrm_Main::btn_ProcessClick() {
    pnl_Log->hide();
    // SetCommandsEnabled(true) turns every action on. UpdateStatus and UpdatePasteState then
    // switch each one back according to the row count, the selection and the clipboard, and
    // UpdateStatus has to run after m_state is Editing so that btn_Process follows the count.
    SetCommandsEnabled(true);
    m_state = State::Editing;
    pnl_Project->show();
    btn_Process->setDefault(false);
    UpdateStatus();
    UpdatePasteState();
    lw_Files->setFocus();
}

void Tfrm_Main::btn_OpenFolderClick() {
    // Opens whatever the output field holds now; if that is not an existing directory, an
    // information box titled "Warning" is shown instead.
    const std::filesystem::path folder = ToPath(txt_Output->text());
    if (IsDirectory(folder)) {
        m_services.OpenUrl(QUrl::fromLocalFile(FromPath(folder)));
        return;
    }
    m_services.Message(this, QMessageBox::Information, "Warning", "Unable to open the directory.");
}

// ---------------------------------------------------------------------------------------
// Start and close

void Tfrm_Main::UpdateCaption() {
    // Only the file name is shown; a project at "/home/a/trip.prj" gives "trip.prj - " followed by
    // kCaption.
    if (ProjectPath.isEmpty())
        setWindowTitle(kCaption);
    else
        setWindowTitle(QFileInfo(ProjectPath).fileName() + " - " + kCaption);
}

void Tfrm_Main::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Runs once, on the first show only.
    if (m_firstShown)
        return;
    m_firstShown = true;
    raise();
    activateWindow();
    // The chosen resize preset is applied once the window is first shown.
    ApplyPreset(m_settings);
    // The import dialog opens over the painted window, once the event loop runs.
    QTimer::singleShot(0, this, &Tfrm_Main::FirstShown);
}

void Tfrm_Main::FirstShown() {
    CenterTip();
    // Paths placed in PendingPaths before the window was shown are imported here.
    if (!PendingPaths.empty())
        ImportPending();
    if (m_settings.Update)
        tmr_Update->start();
}

void Tfrm_Main::closeEvent(QCloseEvent* event) {
    // Every close request writes the settings; a failure does not keep the window open.
    SaveSettings(m_settings, m_settingsFile);
    StopJob();
    // Waited for after the job, so that neither worker still reads the window's members when it
    // closes.
    thr_Preview->wait();
    event->accept();
}

}  // namespace morvane
