#include "app/platform/focus_return.h"

#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMenu>
#include <QTimer>

#include <utility>

DialogFocusReturn::DialogFocusReturn(QObject *parent) : QObject(parent) { qApp->installEventFilter(this); }

DialogFocusReturn::~DialogFocusReturn() {
    if (qApp) qApp->removeEventFilter(this);
}

bool DialogFocusReturn::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Hide) return false;
    // A menu is watched as a dialog is: on most systems it only holds the
    // keyboard while it is open, but where opening it takes the focus, its
    // closing gives it back.
    auto *dialog = qobject_cast<QWidget *>(watched);
    if (!dialog || !dialog->isWindow() || !(qobject_cast<QDialog *>(dialog) || qobject_cast<QMenu *>(dialog))) {
        return false;
    }
    if (type == QEvent::Show) {
        if (_open.contains(dialog)) return false;
        // Asked before the dialog takes the focus; a dialog opened over another
        // of ours finds the focus with us, and Qt hands it back inside.
        if (_open.isEmpty()) _owner = foreign_focus_owner();
        _open.append(dialog);
    } else if (_open.removeAll(dialog) > 0) {
        _dialog_closed();
    }
    return false;
}

void DialogFocusReturn::_dialog_closed() {
    _open.removeAll(nullptr);
    if (!_open.isEmpty() || !_owner) return;
    const FocusOwner owner = std::exchange(_owner, 0);
    // On the next turn of the event loop, when the toolkit has sent the dialog's
    // own hiding to the system: asked before that, the window manager would
    // take the focus from the application again as the dialog goes.
    QTimer::singleShot(0, this, [this, owner] {
        if (!_open.isEmpty()) return;
        if (!return_focus(owner)) print_line(QStringLiteral("DEBUG: The focus could not be given back"));
    });
}
