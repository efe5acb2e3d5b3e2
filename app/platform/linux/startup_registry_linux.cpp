#include "app/platform/linux/core/startup_core.h"
#include "app/platform/startup_registry.h"
#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QFile>

// Linux desktops have no registry; their way to start a program at login is an
// XDG autostart entry, which starts the running executable.
void apply_startup_registry_value(bool enabled) {
    const std::string path = autostart_entry_path();
    if (!enabled) {
        remove_autostart_entry(path);
        return;
    }
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    write_autostart_entry(path, autostart_entry_text(APP_NAME.toStdString(), program.toStdString()));
}
