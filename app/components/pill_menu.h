#pragma once

#include <QMenu>

class DictationWindow;
class QAction;

// The program's one menu, opened by a right-click on the pill and by the tray
// icon: start or stop a dictation, the recent transcripts, the settings, the
// help, show or hide the pill, quit. Its entries are brought up to date each
// time it opens, and what they start runs once the menu has closed, so that a
// dialog or a recording never begins under an open menu's keyboard grab.
class PillMenu : public QMenu {
    Q_OBJECT
public:
    // How many recent transcripts the submenu lists, newest first.
    static constexpr int RECENT_SHOWN = 20;

    explicit PillMenu(DictationWindow *window);

    // Sets every entry from the window's state, its settings and the recent
    // transcripts; runs before each opening.
    void refresh();

    QAction *dictation_action = nullptr;   // "Start dictation" / "Stop dictation"
    QMenu *recent_menu = nullptr;          // "Recent transcripts"
    QAction *no_recent_action = nullptr;   // "No transcripts yet", disabled
    QAction *clear_recent_action = nullptr;
    QAction *settings_action = nullptr;
    QAction *help_action = nullptr;
    QAction *visibility_action = nullptr;  // "Hide" / "Show", with the show/hide shortcut
    QAction *quit_action = nullptr;

private:
    void _fill_recent();

    DictationWindow *_window;
};
