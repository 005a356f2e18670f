// morvane: the batch image tool's window. Every argument is a file or a folder to add.

#include <QApplication>
#include <QIcon>
#include <filesystem>
#include <system_error>

#include "desktopservices.h"
#include "jobsettings.h"
#include "unit_Main.h"
#include "version.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Morvane");
    QApplication::setApplicationVersion(morvane::kProductVersion);
    QApplication::setDesktopFileName("morvane");
    QApplication::setWindowIcon(QIcon(":/pictures/morvane.svg"));
    // File icons of the list come from the desktop's icon theme; under a bare window
    // manager the theme has no file-type icons, and a common full theme stands in.
    QIcon::setFallbackThemeName("Adwaita");

    morvane::DesktopServices services;
    morvane::Tfrm_Main window(services, morvane::SettingsFilePath());
    // Every argument up to the first empty one; relative ones as seen from here, so
    // that the rows hold full paths.
    for (int i = 1; i < argc && argv[i][0] != '\0'; ++i) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(argv[i], ec);
        window.PendingPaths.push_back(ec ? std::filesystem::path(argv[i]) : path);
    }
    window.show();
    return app.exec();
}
