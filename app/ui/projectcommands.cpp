/*
 * Runs the main window's project commands: a project file is a list of paths that is read into the
 * list or written from it. Every step on the window goes through the hooks, and every dialog and
 * error box goes through `m_ui`. Open and Save As ask for a name, New and Save need none, and Save
 * falls back to Save As when no project path is set yet. Read and write failures arrive as
 * exceptions and end in an error box.
 */
#include "projectcommands.h"

#include <QString>
#include <QWidget>
#include <exception>
#include <system_error>

#include "projectfile.h"
#include "qtpaths.h"
#include "uiservices.h"

namespace morvane {

namespace {

const QString kProjectFilter = QStringLiteral("Morvane File (*.mvf)");
const QString kProjectSuffix = QStringLiteral("mvf");

// A name typed without an extension gets ".mvf".
std::filesystem::path WithProjectExtension(std::filesystem::path file) {
    // An empty path stays empty, and a name that already has any extension keeps it unchanged.
    if (!file.empty() && !file.has_extension())
        file += std::string(kProjectExtension);
    return file;
}

void ShowError(UiServices& ui, QWidget* window, const std::exception& error) {
    ui.Message(window, QMessageBox::Critical, QStringLiteral("Morvane"),
               QString::fromUtf8(error.what()));
}

}  // namespace

ProjectCommands::ProjectCommands(UiServices& ui, QWidget* window, ProjectWindowHooks hooks)
    : m_ui(ui), m_window(window), m_hooks(std::move(hooks)) {}

void ProjectCommands::New() {
    m_hooks.SetProjectPath({});
    m_hooks.RemoveAllRows();
}

void ProjectCommands::Open() {
    const QStringList chosen =
        m_ui.OpenFileNames(m_window, QStringLiteral("Open"), kProjectFilter, false, false,
                           kProjectSuffix);
    // Only the first chosen name is used; a cancelled dialog returns an empty list.
    if (chosen.isEmpty() || chosen.front().isEmpty())
        return;
    std::filesystem::path file = ToPath(chosen.front());
    std::error_code ec;
    // A file-system error counts as "not there", and a name that is still missing after adding the
    // extension ends the command without a message.
    if (!std::filesystem::exists(file, ec)) {
        file = WithProjectExtension(file);
        if (!std::filesystem::exists(file, ec))
            return;
    }

    // Rows are removed before the read, so a file that fails to read leaves an empty list and
    // keeps the previous project path.
    m_hooks.RemoveAllRows();
    std::vector<std::filesystem::path> lines;
    try {
        lines = ReadProjectFile(file);
    } catch (const std::exception& error) {
        ShowError(m_ui, m_window, error);
        return;
    }
    m_hooks.SetProjectPath(file);
    // The read paths go through the folder-import dialog rather than straight into the list.
    m_hooks.ImportPaths(std::move(lines));
}

void ProjectCommands::Save() {
    const std::filesystem::path project = m_hooks.ProjectPath();
    if (project.empty()) {
        SaveAs();
        return;
    }
    // Setting the same path again lets the caption follow.
    m_hooks.SetProjectPath(project);
    Write();
}

void ProjectCommands::SaveAs() {
    const QString chosen =
        m_ui.SaveFileName(m_window, QStringLiteral("Save As"), kProjectFilter, kProjectSuffix,
                          FromPath(m_hooks.ProjectPath()));
    if (chosen.isEmpty())
        return;
    // The extension is added here as well as by the dialog, so a name typed without one is stored
    // with it.
    m_hooks.SetProjectPath(WithProjectExtension(ToPath(chosen)));
    Write();
}

void ProjectCommands::Write() {
    try {
        WriteProjectFile(m_hooks.ProjectPath(), m_hooks.RowPaths());
    } catch (const std::exception& error) {
        ShowError(m_ui, m_window, error);
    }
}

}  // namespace morvane
