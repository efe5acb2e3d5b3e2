#include "app/core/audio_manager.h"
#include "app/core/command_channel.h"
#include "app/core/transcriber.h"
#include "app/main.h"
#include "app/platform/audio_backend.h"
#include "app/platform/display_check.h"
#include "app/platform/microphones.h"
#include "app/utils/constants.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QIcon>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

void set_identity() {
    // Qt 6 always scales for high DPI; the request is kept for older toolkits.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QT_WARNING_POP
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setOrganizationName(ORGANIZATION_NAME);
    QCoreApplication::setOrganizationDomain(ORGANIZATION_DOMAIN);
    QCoreApplication::setApplicationVersion(APP_VERSION);
}

}  // namespace

int main(int argc, char **argv) {
    startup_mark("main");
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine command_line = parse_command_line(arguments);
    switch (command_line.action) {
        case CommandLine::Action::Help:
            std::fputs(qPrintable(command_line_usage()), stdout);
            return 0;
        case CommandLine::Action::Version:
            std::printf("%s %s\n", qPrintable(APP_NAME), qPrintable(APP_VERSION));
            return 0;
        case CommandLine::Action::Wrong:
            std::fprintf(stderr, "sonavel: %s\n\n%s", qPrintable(command_line.error), qPrintable(command_line_usage()));
            return 2;
        case CommandLine::Action::Send: {
            // A client of the running program needs no display of its own.
            set_identity();
            QCoreApplication client(argc, argv);
            return run_command_client(command_line.command);
        }
        case CommandLine::Action::Run:
            break;
    }

    const bool platform_chosen = choose_toolkit_platform(argc, argv);
    if (const QString message = missing_display_message(argc, argv); !message.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return 1;
    }

    // PortAudio asks the sound system for its devices on a thread of its own
    // (tens of milliseconds), from now on, beside the toolkit's own start.
    // The sound libraries read the environment without a lock: where we
    // change it below (the platform chosen for the pill), they start after.
    std::unique_ptr<AudioBackend> audio;
    if (!platform_chosen) audio = start_portaudio_backend();

    set_identity();
    QApplication app(argc, argv);
    startup_mark("application");
    // The pill shows a fixed while after the application object is made; what
    // is done before it shows (the window's construction) spends that while.
    const QDeadlineTimer deferred_start(DictationWindow::DEFERRED_START_MS);
    // Read by now; the browser and the other programs we start choose their own.
    if (platform_chosen) qunsetenv("QT_QPA_PLATFORM");
    if (!audio) audio = start_portaudio_backend();

    // One program per user session: a second start shows the running pill.
    CommandServer commands;
    switch (commands.claim()) {
        case CommandServer::Claim::AlreadyRunning:
            std::printf("Sonavel is already running: its pill is shown\n");
            return 0;
        case CommandServer::Claim::NoAnswer:
            std::fprintf(stderr, "Sonavel is already running, but does not answer\n");
            return 1;
        case CommandServer::Claim::Primary:
            break;
    }
    startup_mark("single-instance");
    QGuiApplication::setApplicationDisplayName(APP_NAME);

    const QString candidate = _application_icon_candidate(ASSETS_DIR());
    if (!candidate.isEmpty()) {
        const QIcon icon(candidate);
        if (icon.isNull()) {
            print_line(QStringLiteral("DEBUG: Failed to set app icon: cannot load %1").arg(candidate));
        } else {
            QApplication::setWindowIcon(icon);
        }
    }

    startup_mark("application-icon");
    // The window shows itself once its deferred start-up has run.
    DictationWindow window(std::make_unique<Recorder>(std::move(audio), system_microphones()), nullptr,
                           deferred_start);
    startup_mark("window-built");
    drive_by_commands(commands, window);
    const int code = app.exec();
    // Nobody takes commands any more, and the fast exit below skips the destructors.
    commands.close();

    // A transcription abandoned at closing may still be waiting on the network
    // on a thread of its own. Give it a moment; if it is still busy, end the
    // process here rather than tear the toolkit down underneath it.
    QDeadlineTimer grace(1000);
    while ((TranscriberThread::pending_calls() > 0 || TranscriberThread::active_runs() > 0) && !grace.hasExpired()) {
        QThread::msleep(20);
    }
    if (TranscriberThread::pending_calls() > 0 || TranscriberThread::active_runs() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
