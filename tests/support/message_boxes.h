#pragma once

// Modal windows that come up while a test runs: a test cannot click them the
// way a person would, so these watchers poll for them and answer.

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// Runs `action` once on every modal widget that `wanted` picks while this object
// lives (each widget once), polling the application's modal stack.
class ModalWatcher : public QObject {
public:
    ModalWatcher(std::function<bool(QWidget *)> wanted, std::function<void(QWidget *)> action);

private:
    QTimer _timer;
    QList<QPointer<QWidget>> _handled;
};

// Records every message box that shows while it lives and closes it with its
// OK button, or rejects one that has none.
class MessageBoxRecorder : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QString informative;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool modal;  // it was the active modal window
        // The box's parent when it opened: its title, and its address for an
        // identity check (never dereferenced: the parent may be gone by now).
        QString parent_title;
        quintptr parent_address;
    };

    MessageBoxRecorder();
    std::vector<Box> boxes;

private:
    QTimer _timer;
};
