#include "app/platform/display_check.h"
#include "app/platform/linux/core/display_core.h"
#include "app/platform/wayland/wayland_session.h"

#include <string>
#include <vector>

QString missing_display_message(int argc, char **argv) {
    // The program's own name is not an argument the toolkit reads.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return QString::fromStdString(display_problem(arguments));
}

bool choose_toolkit_platform(int argc, char **argv) {
    if (!wayland_session() || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-platform" || argument == "--platform" || argument.startsWith("-platform=") ||
            argument.startsWith("--platform="))
            return false;
    }
    // Without XWayland there is only the native platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
    return qputenv("QT_QPA_PLATFORM", "xcb");
}
