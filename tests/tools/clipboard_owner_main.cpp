// Another application's clipboard, for the clipboard tests: owns the X11
// CLIPBOARD with several formats at once, as a browser or an image editor
// does after a copy, and serves them until its standard input closes.
//
// Usage: clipboard_owner FORMAT=FILE...   (each format's bytes from a file)
// Prints "owned" once the clipboard is its own.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>

#include <cstdio>

#include <unistd.h>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    auto *data = new QMimeData;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        QFile file(argument.mid(equals + 1));
        if (equals <= 0 || !file.open(QIODevice::ReadOnly)) return 2;
        data->setData(argument.left(equals), file.readAll());
    }
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    std::printf("owned\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    return app.exec();
}
