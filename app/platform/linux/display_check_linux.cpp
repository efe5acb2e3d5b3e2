#include "app/platform/display_check.h"
#include "app/platform/linux/core/display_core.h"

#include <QFile>

#include <string>
#include <vector>

namespace {

// The toolkit takes its platform and display from the command line too. It is
// read where the kernel keeps it, so the check needs nothing from main().
std::vector<std::string> command_line_arguments() {
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    std::vector<std::string> arguments;
    for (const QByteArray &argument : file.readAll().split('\0')) arguments.push_back(argument.toStdString());
    if (!arguments.empty()) arguments.pop_back();                    // after the last NUL
    if (!arguments.empty()) arguments.erase(arguments.begin());      // the program itself
    return arguments;
}

}  // namespace

QString missing_display_message() { return QString::fromStdString(display_problem(command_line_arguments())); }
