#include "support/message_boxes.h"

#include <QAbstractButton>
#include <QApplication>

ModalWatcher::ModalWatcher(std::function<bool(QWidget *)> wanted, std::function<void(QWidget *)> action) {
    connect(&_timer, &QTimer::timeout, this, [this, wanted = std::move(wanted), action = std::move(action)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || _handled.contains(modal) || !wanted(modal)) return;
        _handled << modal;
        action(modal);
    });
    _timer.start(10);
}

MessageBoxRecorder::MessageBoxRecorder() {
    // Every shown box is looked at, not only the modal one, so a test can tell
    // a box that should have been modal from one that was.
    connect(&_timer, &QTimer::timeout, this, [this] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible()) continue;
            QWidget *parent = box->parentWidget();
            boxes.push_back({box->windowTitle(), box->text(), box->informativeText(), box->icon(),
                             box->standardButtons(), QApplication::activeModalWidget() == box,
                             parent ? parent->windowTitle() : QStringLiteral("<none>"), quintptr(parent)});
            if (QAbstractButton *ok = box->button(QMessageBox::Ok)) {
                ok->click();
            } else {
                box->reject();
            }
        }
    });
    _timer.start(10);
}
