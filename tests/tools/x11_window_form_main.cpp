// A small X11 window in one of the forms a floating bar can take, for
// measuring on a Wayland desktop, through XWayland, which forms the compositor
// gives the keyboard to when they appear.
//
// Usage: x11_window_form ordinary|tool|pill TITLE
//   ordinary  a frameless window on top that does not accept the focus
//   tool      the same, typed as a tool window
//   pill      the form the program's pill takes on this session
// It shows a 160 x 70 window titled TITLE until it is ended.
#include "app/main.h"
#include "app/platform/window_activation.h"

#include <QApplication>
#include <QSysInfo>
#include <QWidget>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString form = QString::fromLocal8Bit(argv[1]);
    QWidget window;
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (form == QLatin1String("tool")) {
        flags |= Qt::Tool;
    } else if (form == QLatin1String("pill")) {
        flags = pill_window_flags(QSysInfo::kernelType()) | unfocused_window_flags();
    } else if (form != QLatin1String("ordinary")) {
        return 2;
    }
    window.setWindowFlags(flags);
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.setWindowTitle(QString::fromLocal8Bit(argv[2]));
    window.setFixedSize(160, 70);
    window.move(560, 650);
    window.show();
    return app.exec();
}
