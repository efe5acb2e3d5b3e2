#pragma once

#include "app/core/paste_rules.h"
#include "app/platform/focused_application.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ClipboardKeeper;
class HotkeyManager;
class KeystrokeSender;
class QWidget;
class SettingsManager;

// Brings a transcript to the application the user is writing in: the
// clipboard, then (half a second later, so the bubble is read first and the
// user's hands are off the keys) the paste keys and, when asked for, an Enter.
// One transcript at a time: until the last one's keys have gone out and the
// receiving application has had time to fetch the clipboard, `busy()` says so,
// and `finished` tells when the clipboard is free for the next one.
//
// How it is pasted depends on the application that receives it (see
// paste_rules.h): Ctrl+V, Ctrl+Shift+V in a terminal, Shift+Insert with the
// text on the PRIMARY selection too (xterm, urxvt), or typed.
//
// Where nothing can be pasted for the user (a desktop that refuses synthetic
// keys), the text waits on the clipboard and the bubble says how to paste it.
class Delivery : public QObject {
    Q_OBJECT
public:
    // The paste goes out this long after the transcript was put on the clipboard.
    static constexpr int PASTE_DELAY_MS = 500;
    // After the paste keys the application asks us for the clipboard's text,
    // a moment later (on X11 it is fetched from us). The Enter follows after
    // this long, and the clipboard is free for the next transcript this long
    // after the last keystroke of a delivery.
    static constexpr int PASTE_SETTLE_MS = 150;
    // While a dialog of ours is open, or the dictation shortcut's key is
    // held, the keys wait and look again this often: a keystroke then would
    // land in the dialog, or in the keyboard grab the held key keeps for us
    // (X11), not in the user's text.
    static constexpr int KEYSTROKE_RECHECK_MS = 100;
    // How long the bubble tells that the text waits on the clipboard.
    static constexpr int CLIPBOARD_ONLY_NOTICE_MS = 3000;

    // `host` is the pill: the timers live with it, and while it is the active
    // window an Enter would land in it, so none is sent. The settings (the
    // Enter is read when the paste goes out) and the hotkeys (their keys held
    // down hold back the keys) belong to the window too; what the person is
    // told goes out as `notice`, for the window's bubble.
    Delivery(QWidget *host, SettingsManager *settings, HotkeyManager *hotkeys);
    ~Delivery() override;

    // The output modes of a request made now: the general settings', unless a
    // rule for the application that has the keyboard names a mode. Asked
    // when the recording is sent, since the mode shapes the request; the
    // paste asks again, for the application that has the keyboard by then.
    struct RequestModes {
        bool enhance = false;
        bool json = false;
    };
    RequestModes request_modes();
    // The rule for the application that has the keyboard now, if one matches.
    std::optional<PasteRule> rule_for_receiver();

    // Puts `text` on the clipboard; true when the clipboard holds it afterwards.
    bool copy_to_clipboard(const QString &text);
    // Announces the copy and schedules the paste of what is on the clipboard.
    void schedule_paste();
    // Sends the paste keys now (or as soon as nothing holds them back).
    void perform_paste();
    // Sends the Enter that follows a paste.
    void perform_enter();
    // A keystroke sent now would not reach the user's text: one of our
    // dialogs or the menu is open, or a shortcut's key is held down.
    bool keystrokes_must_wait() const;
    // A paste is on its way: the clipboard must not change before it is taken.
    bool busy() const { return _paste_pending; }
    // The bubble's word after a success: "Copied to clipboard!", or what the
    // user must do where nothing can be pasted for them.
    QString copied_notice() const;
    // Nothing more is sent: the window is closing.
    void stop() { _stopped = true; }

    // Sends the keys; replaceable by tests, which record them.
    std::unique_ptr<KeystrokeSender> keystroke_sender;
    // Writes the clipboard and says whether it holds the text afterwards;
    // replaceable so tests can make the write fail.
    std::function<bool(const QString &)> clipboard_writer;
    // With the option on, keeps what the clipboard held before the transcript
    // and puts it back once the paste has been fetched; the delivery counts
    // as busy until then.
    ClipboardKeeper *clipboard_keeper;
    // The system's kernel as Qt names it ("darwin" on macOS): macOS pastes with
    // Command+V and presses Return. Tests set it to try the other systems.
    QString kernel_type;
    // Writes the PRIMARY selection (for the Shift+Insert paste), and tells
    // which application has the keyboard; replaceable by tests.
    std::function<bool(const QString &)> primary_writer;
    std::function<FocusedApplication()> receiving_application;

signals:
    // The last transcript's keys have gone out (or never will) and had time
    // to be taken: the clipboard is free for the next one.
    void finished();
    // Something to tell the person, shown at once (the caller paints it);
    // hidden after `hide_after_ms`, or left up when that is 0.
    void notice(const QString &text, int hide_after_ms);

private:
    void _tell_clipboard_only(const QString &notice);
    void _finish();
    // Sends the keys of `method` (or types the text); throws on failure.
    void _send_paste(PasteMethod method);

    QWidget *_host;
    SettingsManager *_settings;
    HotkeyManager *_hotkeys;
    // The text on the clipboard: the PRIMARY selection and the typing need it.
    QString _text;
    // Whether the rule of the application pasted into wants an Enter; the
    // general setting when none says.
    std::optional<bool> _enter;
    bool _paste_pending = false;
    bool _stopped = false;
    bool _finish_after_restore = false;
};

// The system clipboard's writer: true only if reading the clipboard back gives
// the same text (on a desktop without a reachable clipboard the write is
// silently dropped).
bool write_system_clipboard(const QString &text);
// The same for the PRIMARY selection, where the window system has one.
bool write_primary_selection(const QString &text);
