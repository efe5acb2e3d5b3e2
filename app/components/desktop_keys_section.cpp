#include "app/components/desktop_keys_section.h"

#include "app/platform/desktop_keybindings.h"
#include "app/utils/diagnostics.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

const QString DesktopKeysSection::ADD_TEXT = QStringLiteral("Add to GNOME's keyboard shortcuts");
const QString DesktopKeysSection::REMOVE_TEXT = QStringLiteral("Remove from GNOME's keyboard shortcuts");

namespace {

const QString TITLE = QStringLiteral("GNOME Keyboard Shortcuts");
// A GNOME shortcut runs a command at the press only, so the dictation key
// starts and stops with separate presses.
const QString NOTE = QStringLiteral(
    "This desktop does not pass our shortcuts to every application; GNOME's own keyboard shortcuts can run them. "
    "Holding to talk is not available this way: press the dictation key once to start and again to stop.");

}  // namespace

DesktopKeysSection::DesktopKeysSection(std::function<Keys()> current_keys, QWidget *parent)
    : QWidget(parent), _current_keys(std::move(current_keys)) {
    setObjectName(QStringLiteral("desktopKeysSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *note = new QLabel(NOTE, this);
    note->setObjectName(QStringLiteral("shortcutNote"));
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.8); font-size: 12px;"));
    _button = new QPushButton(this);
    _button->setObjectName(QStringLiteral("desktopKeysButton"));
    _button->setAccessibleDescription(NOTE);
    _status = new QLabel(this);
    _status->setObjectName(QStringLiteral("optionHint"));
    _status->setWordWrap(true);
    column->addWidget(note);
    column->addWidget(_button);
    column->addWidget(_status);
    connect(_button, &QPushButton::clicked, this, [this] { _press(); });
    _show_state();
}

void DesktopKeysSection::_show_state() {
    const bool present = desktop_keybindings_present();
    _button->setText(present ? REMOVE_TEXT : ADD_TEXT);
    _button->setAccessibleName(_button->text());
}

void DesktopKeysSection::_press() {
    const bool present = desktop_keybindings_present();
    QString error;
    if (present) {
        error = remove_desktop_keybindings();
    } else {
        const Keys keys = _current_keys();
        error = add_desktop_keybindings(keys.show_hide, keys.dictation);
        if (error.isEmpty()) {
            _status->setText(keys.dictation.trimmed().isEmpty()
                                 ? QStringLiteral("GNOME now runs the show/hide shortcut.")
                                 : QStringLiteral("GNOME now runs the show/hide and dictation shortcuts."));
        }
    }
    if (present && error.isEmpty()) _status->setText(QStringLiteral("Removed from GNOME's keyboard shortcuts."));
    print_line(QStringLiteral("DEBUG: GNOME keyboard shortcuts %1: %2")
                   .arg(present ? QStringLiteral("removed") : QStringLiteral("added"),
                        error.isEmpty() ? QStringLiteral("done") : error));
    _show_state();
    if (!error.isEmpty()) {
        QMessageBox::warning(window(), TITLE,
                             QStringLiteral("GNOME's keyboard shortcuts could not be %1: %2")
                                 .arg(present ? QStringLiteral("removed") : QStringLiteral("added"), error));
    }
}

QString DesktopKeysSection::follow(const Keys &applied) {
    if (!desktop_keybindings_present()) return {};
    const QString error = add_desktop_keybindings(applied.show_hide, applied.dictation);
    _show_state();
    return error;
}
