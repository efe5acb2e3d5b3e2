#include "app/platform/browser_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <stdexcept>

#include <windows.h>
#include <shellapi.h>

bool launch_default_browser(const QString &url) {
    // ShellExecute would run a local program named like bare text, so only real
    // addresses are handed to it.
    if (!is_launchable_address(url)) return false;
    const std::wstring address = url.toStdWString();
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success; smaller ones are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

// The toolkit's answer here is the system's own: it says whether a handler took
// the address.
bool open_with_desktop_handler(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool direct_browser_start_available() { return true; }

void start_browser_detached(const QString &program, const QString &url) {
    QProcess process;
    process.setProgram(program);
    // QProcess quotes each argument for the child's command-line parser, so the
    // address stays one argument.
    process.setArguments(QStringList{url});
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        // No console and no attachment to ours.
        args->flags &= ~static_cast<unsigned long>(CREATE_NEW_CONSOLE | CREATE_NO_WINDOW);
        args->flags |= DETACHED_PROCESS;
    });
    if (!process.startDetached()) {
        throw std::runtime_error(("cannot start " + program + ": " + process.errorString()).toStdString());
    }
}
