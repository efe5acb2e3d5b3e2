#include "app/core/delivery.h"

#include "app/core/clipboard_keeper.h"
#include "app/core/hotkey_manager.h"
#include "app/core/settings_manager.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/session_clipboard.h"
#include "app/utils/diagnostics.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QSysInfo>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <stdexcept>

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

bool write_primary_selection(const QString &text) {
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->supportsSelection()) return false;
    clipboard->setText(text, QClipboard::Selection);
    const QMimeData *data = clipboard->mimeData(QClipboard::Selection);
    return data && data->hasText() && data->text() == text;
}

Delivery::Delivery(QWidget *host, SettingsManager *settings, HotkeyManager *hotkeys)
    : QObject(host),
      keystroke_sender(system_keystroke_sender()),
      clipboard_writer(write_system_clipboard),
      clipboard_keeper(new ClipboardKeeper(this)),
      kernel_type(QSysInfo::kernelType()),
      primary_writer(write_primary_selection),
      receiving_application(focused_application),
      _host(host),
      _settings(settings),
      _hotkeys(hotkeys) {
    connect(clipboard_keeper, &ClipboardKeeper::restored, this, [this] {
        if (_finish_after_restore) _finish();
    });
}

Delivery::~Delivery() = default;

std::optional<PasteRule> Delivery::rule_for_receiver() {
    QElapsedTimer clock;
    clock.start();
    const FocusedApplication receiver = receiving_application ? receiving_application() : FocusedApplication();
    const auto rule = paste_rule_for(_settings->paste_rules, receiver.names);
    print_line(QStringLiteral("DEBUG: Receiving application: %1 (from %2 in %3 ms), paste with %4")
                   .arg(receiver.known() ? receiver.names.join(QLatin1Char('/')) : QStringLiteral("unknown"),
                        receiver.source, QString::number(clock.elapsed()),
                        rule ? paste_method_name(rule->method) : QStringLiteral("the default")));
    return rule;
}

Delivery::RequestModes Delivery::request_modes() {
    RequestModes modes{_settings->enhance_mode, _settings->json_prompt_mode};
    // The look-up costs a little; without rules of the user's own no built-in
    // one names a mode, so it is skipped.
    if (_settings->paste_rules.own.isEmpty()) return modes;
    const auto rule = rule_for_receiver();
    if (!rule || rule->mode.isEmpty()) return modes;
    modes.enhance = rule->mode == QLatin1String("enhanced");
    modes.json = rule->mode == QLatin1String("json");
    return modes;
}

bool Delivery::copy_to_clipboard(const QString &text) {
    _text = text;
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
        emit notice(copied_notice(), 0);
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
        const auto rule = rule_for_receiver();
        _enter.reset();
        if (rule && rule->enter != EnterChoice::Default) _enter = rule->enter == EnterChoice::On;
        const PasteMethod method = rule ? rule->method : PasteMethod::CtrlV;
        _send_paste(method);
        print_line(QStringLiteral("DEBUG: Paste operation performed"));
        // Only now: a restore before the keys would paste the old contents.
        // Typed text fetches nothing: the old contents come back at once.
        if (method == PasteMethod::Type) clipboard_keeper->restore_now();
        else clipboard_keeper->restore_after_fetch();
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
        enter_follows = _enter.value_or(_settings->auto_enter_after_paste) && !_host->isActiveWindow();
        if (enter_follows) QTimer::singleShot(PASTE_SETTLE_MS, this, &Delivery::perform_enter);
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Auto-enter check failed: %1").arg(exception_text(e)));
    }
    if (!enter_follows) QTimer::singleShot(PASTE_SETTLE_MS, this, &Delivery::_finish);
}

void Delivery::_send_paste(PasteMethod method) {
    const QString control = kernel_type == QLatin1String("darwin") ? QStringLiteral("command") : QStringLiteral("ctrl");
    switch (method) {
        case PasteMethod::CtrlV:
            keystroke_sender->send_chord({control, QStringLiteral("v")});
            return;
        case PasteMethod::CtrlShiftV:
            keystroke_sender->send_chord({control, QStringLiteral("shift"), QStringLiteral("v")});
            return;
        case PasteMethod::ShiftInsert:
            // xterm and urxvt paste the PRIMARY selection with it, not the clipboard.
            if (!primary_writer || !primary_writer(_text)) {
                throw std::runtime_error("the PRIMARY selection did not take the text");
            }
            keystroke_sender->send_chord({QStringLiteral("shift"), QStringLiteral("insert")});
            return;
        case PasteMethod::Type:
            keystroke_sender->type_text(_text, false);
            return;
    }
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
    emit this->notice(notice, CLIPBOARD_ONLY_NOTICE_MS);
}

void Delivery::_finish() {
    // The next transcript must not take the clipboard before the old contents
    // are back: it would keep this one as the user's.
    _finish_after_restore = clipboard_keeper->restore_pending();
    if (_finish_after_restore) return;
    _paste_pending = false;
    emit finished();
}
