#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>

class DictationWindow;
class QMenu;
class QSystemTrayIcon;

// The program's icon in the desktop's system tray, where there is one: it
// shows the state of the dictation (its picture and its tool tip), a click on
// it shows or hides the pill, and its menu is the pill's. Whether a tray is
// there is looked at when the program starts and then every few seconds, so
// an icon appears when a panel with a tray starts later and the program does
// not depend on one that has gone: then the pill is shown, whose menu is the
// way in.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    // How often the desktop is asked whether it has a tray.
    static constexpr int WATCH_MS = 2000;

    TrayIcon(DictationWindow *window, QMenu *menu);
    ~TrayIcon() override;

    // Takes the state from the window's flags; called at each change of state.
    void update_state();

    // "idle", "recording", "transcribing", "no speech" (a take without
    // speech waits, never sent) or "failed".
    QString state() const { return _state; }
    // "Sonavel: recording" and so on.
    QString tool_tip() const;
    // Whether a tray holds the icon now.
    bool in_tray() const { return _in_tray; }

    QSystemTrayIcon *icon = nullptr;

private:
    void _watch();
    QIcon _icon_for(const QString &state) const;

    DictationWindow *_window;
    QTimer _timer;
    QString _state = QStringLiteral("idle");
    bool _in_tray = false;
    bool _looked = false;
    QIcon _base;
};

// The program's icon with a coloured dot for `state` in its lower right
// corner (none for "idle"), drawn at the sizes a tray asks for.
QIcon tray_state_icon(const QIcon &base, const QString &state);
