#pragma once

#include <filesystem>
#include <functional>
#include <vector>

class QWidget;

namespace morvane {

class UiServices;

// What the project commands need of the main window.
struct ProjectWindowHooks {
    // The FullPath of every row, in list order.
    std::function<std::vector<std::filesystem::path>()> RowPaths;
    // Removes every row and clears the preview, then UpdateStatus and UpdatePreview.
    std::function<void()> RemoveAllRows;
    // PendingPaths := `paths`, then ImportPending (the folder-import dialog).
    std::function<void(std::vector<std::filesystem::path> paths)> ImportPaths;
};

// "New", "Open...", "Save" and "Save As..." over the main window's list, and
// ProjectPath with the window caption that follows it. Failures to read or write a
// project are shown in an error box; nothing is asked about a list that is dropped.
class ProjectCommands {
  public:
    // `window` parents the dialogs and boxes and receives the caption.
    ProjectCommands(UiServices& ui, QWidget* window, ProjectWindowHooks hooks);

    void New();
    void Open();
    void Save();
    void SaveAs();

    // The current project file; empty until a project is opened or saved, and after New.
    const std::filesystem::path& ProjectPath() const { return m_projectPath; }

  private:
    void SetCaption();
    void Write();

    UiServices& m_ui;
    QWidget* m_window;
    ProjectWindowHooks m_hooks;
    std::filesystem::path m_projectPath;
};

}  // namespace morvane
