#include "app/core/mac_startup.h"

#include <QSysInfo>

bool _is_macos() { return QSysInfo::kernelType() == QLatin1String("darwin"); }

bool enable_run_at_login() {
    if (!_is_macos()) return false;
    return false;
}

bool disable_run_at_login() {
    if (!_is_macos()) return false;
    return false;
}
