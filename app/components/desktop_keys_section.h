#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// The settings panel's row that binds the program's shortcuts in GNOME's own
// keyboard settings (platform/desktop_keybindings.h), for desktops where our
// shortcuts do not reach every application: one button that adds them ("Add
// to GNOME's keyboard shortcuts") or, while they are there, removes them, and
// a line saying what this way cannot do. The keys come from `current_keys`
// (the panel's fields as they stand), so what is added is what the user sees.
class DesktopKeysSection : public QWidget {
    Q_OBJECT
public:
    struct Keys {
        QString show_hide;
        QString dictation;
    };
    DesktopKeysSection(std::function<Keys()> current_keys, QWidget *parent = nullptr);

    // After Apply: entries already in the desktop's settings follow the keys
    // now in force. What went wrong, or an empty text; nothing to do when ours
    // are not there.
    QString follow(const Keys &applied);

    QPushButton *button() const { return _button; }

    static const QString ADD_TEXT;
    static const QString REMOVE_TEXT;

private:
    void _press();
    void _show_state();

    std::function<Keys()> _current_keys;
    QPushButton *_button = nullptr;
    QLabel *_status = nullptr;
};
