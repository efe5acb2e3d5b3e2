#include "app/platform/linux/core/startup_core.h"
#include "app/platform/startup_registry.h"
#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QFile>

// Linux desktops have no registry; their way to start a program at login is an
// XDG autostart entry, which starts the running executable.
void apply_startup_registry_value(bool enabled) {
    const std::string entry = autostart_entry_path();
    const std::string launcher = autostart_launcher_path();
    if (!enabled) {
        disable_autostart(entry, launcher);
        return;
    }
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    enable_autostart(entry, APP_NAME.toStdString(), program.toStdString(), launcher);
}
