#include "app/platform/display_check.h"
#include "app/platform/linux/core/display_core.h"

#include <string>
#include <vector>

QString missing_display_message(int argc, char **argv) {
    // The program's own name is not an argument the toolkit reads.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return QString::fromStdString(display_problem(arguments));
}
