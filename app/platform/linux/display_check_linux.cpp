#include "app/platform/display_check.h"

#include <QtGlobal>

QString missing_display_message() {
    if (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
        qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        return {};
    }
    return QStringLiteral(
        "Sonavel needs a desktop session, and there is no display here (DISPLAY is not set).\n"
        "Start it from your desktop, or under a virtual X server:\n"
        "    xvfb-run -a sonavel");
}
