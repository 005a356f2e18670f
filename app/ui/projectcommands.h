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
    // The window's ProjectPath (empty when none).
    std::function<std::filesystem::path()> ProjectPath;
    // ProjectPath := `path`; the caption follows.
    std::function<void(const std::filesystem::path& path)> SetProjectPath;
};

// "New", "Open...", "Save" and "Save As..." over the main window's list and its
// ProjectPath. Failures to read or write a project are shown in an error box; nothing is
// asked about a list that is dropped.
class ProjectCommands {
  public:
    // `window` parents the dialogs and boxes.
    ProjectCommands(UiServices& ui, QWidget* window, ProjectWindowHooks hooks);

    void New();
    void Open();
    void Save();
    void SaveAs();

  private:
    void Write();

    UiServices& m_ui;
    QWidget* m_window;
    ProjectWindowHooks m_hooks;
};

}  // namespace morvane
