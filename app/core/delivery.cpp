#include "app/core/delivery.h"

#include "app/components/status_popup.h"
#include "app/core/clipboard_keeper.h"
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/session_clipboard.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QSysInfo>
#include <QTimer>
#include <QWidget>

#include <exception>

namespace {

// What the bubble says when the text waits on the clipboard for the user.
const QString CLIPBOARD_ONLY_NOTICE = QStringLiteral("Copied: press Ctrl+V to paste");

}  // namespace

bool write_system_clipboard(const QString &text) {
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text, QClipboard::Clipboard);
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    // Where the toolkit's clipboard is not the desktop's (XWayland), the
    // desktop's must hold the text too.
    return data && data->hasText() && data->text() == text && set_session_clipboard(text);
}

Delivery::Delivery(QWidget *host, StatusPopup *bubble, SettingsManager *settings, HotkeyManager *hotkeys)
    : QObject(host),
      keystroke_sender(system_keystroke_sender()),
      clipboard_writer(write_system_clipboard),
      clipboard_keeper(new ClipboardKeeper(this)),
      kernel_type(QSysInfo::kernelType()),
      _host(host),
      _bubble(bubble),
      _settings(settings),
      _hotkeys(hotkeys) {
    connect(clipboard_keeper, &ClipboardKeeper::restored, this, [this] {
        if (_finish_after_restore) _finish();
    });
}

Delivery::~Delivery() = default;

bool Delivery::copy_to_clipboard(const QString &text) {
    // What the user had is read before the transcript replaces it; a copy
    // that no paste follows (from the recent transcripts) just leaves it
    // unused until the next copy.
    clipboard_keeper->drop();
    if (_settings->restore_clipboard && !clipboard_keeper->take_snapshot()) {
        print_line(QStringLiteral("DEBUG: The clipboard will not be restored: %1").arg(clipboard_keeper->why_not()));
    }
    try {
        return clipboard_writer && clipboard_writer(text);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error writing clipboard: %1").arg(exception_text(e)));
        return false;
    }
}

void Delivery::schedule_paste() {
    try {
        _bubble->showMessage(copied_notice());
        // The caller paints the bubble once the window is in Idle: events run
        // here would find the window between two states.
        QTimer::singleShot(PASTE_DELAY_MS, this, &Delivery::perform_paste);
        _paste_pending = true;
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error in auto paste: %1").arg(exception_text(e)));
    }
}

QString Delivery::copied_notice() const {
    return keystroke_sender->pastes() ? QStringLiteral("Copied to clipboard!") : CLIPBOARD_ONLY_NOTICE;
}

bool Delivery::keystrokes_must_wait() const {
    // An open menu holds the keyboard too, and so does either shortcut's key
    // while it is down: the show/hide one pressed as the paste is due as well.
    return QApplication::activeModalWidget() || QApplication::activePopupWidget() ||
           _hotkeys->is_dictation_key_down() || _hotkeys->is_shortcut_key_down();
}

void Delivery::perform_paste() {
    if (_stopped) return;
    if (keystrokes_must_wait()) {
        QTimer::singleShot(KEYSTROKE_RECHECK_MS, this, &Delivery::perform_paste);
        return;
    }
    if (!keystroke_sender->pastes()) {
        // The way to paste was refused or lost since the text was copied.
        print_line(QStringLiteral("DEBUG: No paste: the text waits on the clipboard"));
        clipboard_keeper->drop();
        _tell_clipboard_only(CLIPBOARD_ONLY_NOTICE);
        _finish();
        return;
    }
    try {
        const bool mac = kernel_type == QLatin1String("darwin");
        keystroke_sender->send_chord({mac ? QStringLiteral("command") : QStringLiteral("ctrl"), QStringLiteral("v")});
        print_line(QStringLiteral("DEBUG: Paste operation performed"));
        // Only now: a restore before the keys would paste the old contents.
        clipboard_keeper->restore_after_fetch();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during paste: %1").arg(exception_text(e)));
        // Refused just now (a desktop's consent dialog), or the desktop failed
        // this once: either way this text is for the user to paste.
        clipboard_keeper->drop();
        _tell_clipboard_only(CLIPBOARD_ONLY_NOTICE);
        _finish();
        return;
    }
    bool enter_follows = false;
    try {
        enter_follows = _settings->auto_enter_after_paste && !_host->isActiveWindow();
        if (enter_follows) QTimer::singleShot(PASTE_SETTLE_MS, this, &Delivery::perform_enter);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Auto-enter check failed: %1").arg(exception_text(e)));
    }
    if (!enter_follows) QTimer::singleShot(PASTE_SETTLE_MS, this, &Delivery::_finish);
}

void Delivery::perform_enter() {
    if (_stopped) return;
    if (keystrokes_must_wait()) {
        QTimer::singleShot(KEYSTROKE_RECHECK_MS, this, &Delivery::perform_enter);
        return;
    }
    try {
        keystroke_sender->press_key(kernel_type == QLatin1String("darwin") ? QStringLiteral("return")
                                                                            : QStringLiteral("enter"));
        print_line(QStringLiteral("DEBUG: Enter key sent after paste"));
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Error during auto-enter: %1").arg(exception_text(e)));
    }
    QTimer::singleShot(PASTE_SETTLE_MS, this, &Delivery::_finish);
}

void Delivery::_tell_clipboard_only(const QString &notice) {
    _bubble->showMessage(notice);
    _bubble->hideAfter(CLIPBOARD_ONLY_NOTICE_MS);
}

void Delivery::_finish() {
    // The next transcript must not take the clipboard before the old contents
    // are back: it would keep this one as the user's.
    _finish_after_restore = clipboard_keeper->restore_pending();
    if (_finish_after_restore) return;
    _paste_pending = false;
    emit finished();
}
