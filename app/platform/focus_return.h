#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <cstdint>

class QWidget;

// The pill never takes the keyboard focus, so the dialogs it opens take it from
// the application the user was writing in. They need the keyboard while they
// are open; once they have closed, the focus goes back to where it was.

// The window (on macOS: the application) that holds the keyboard focus.
using FocusOwner = std::uintptr_t;

// What holds the keyboard focus now when it belongs to another program, or 0
// when the focus is with this program, with nobody, or cannot be told.
FocusOwner foreign_focus_owner();

// Gives the keyboard focus back to `owner`, if it is still there. False when it
// is gone or the system does not allow it; nothing else happens then.
bool return_focus(FocusOwner owner);

// Watches the program's dialogs, message boxes included, and its menus: when
// the first one opens it notes the other program that holds the focus, and when
// the last one has closed it gives the focus back to that program.
class DialogFocusReturn : public QObject {
public:
    // Watches every widget of the application while it lives.
    explicit DialogFocusReturn(QObject *parent = nullptr);
    ~DialogFocusReturn() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _dialog_closed();

    QList<QPointer<QWidget>> _open;
    FocusOwner _owner = 0;
};
