#include "app/platform/startup_registry.h"

#include "app/platform/windows/core/startup_core.h"
#include "app/utils/constants.h"

#include <QCoreApplication>
#include <QDir>

#include <stdexcept>

void apply_startup_registry_value(bool enabled) {
    const std::wstring key_path = STARTUP_REG_PATH.toStdWString();
    const std::wstring name = APP_NAME.toStdWString();
    if (!enabled) {
        delete_run_value(key_path, name);
        return;
    }
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty()) throw std::runtime_error("cannot determine the program's path");
    set_run_value(key_path, name, QDir::toNativeSeparators(program).toStdWString());
}
