#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/platform/global_hotkey.h"

// What the dispatcher carries from the hook's thread to the GUI thread.
using HotkeyCall = std::function<void()>;
Q_DECLARE_METATYPE(HotkeyCall)

// The backend of the global shortcut, chosen once on first use: "qhotkey" with a
// Qt global-hotkey object, "keyboard" with our own keyboard hook, or no value.
std::optional<QString> HOTKEY_BACKEND();

// Why `sequence` cannot be a global shortcut, as a sentence for the user, or no
// value when it can. A global shortcut takes its keys from every other
// application, so it needs Ctrl, Alt or Meta, or is a function key F1–F24 on its
// own: a plain key or Shift with a key would be taken from typing everywhere.
std::optional<QString> shortcut_refusal(const QString &sequence);

// A shortcut's text for a message or a diagnostic line: its start alone when
// it is far too long to be one.
QString shortcut_for_display(const QString &sequence);

// Whether two texts name the same key combination ("Ctrl+Alt+D" and
// "alt+ctrl+d" do); false when either cannot be read.
bool same_shortcut(const QString &a, const QString &b);

// Why a dictation shortcut equal to the show/hide shortcut is refused.
QString dictation_conflict_reason();

// Re-posts calls to the thread it lives on (the GUI thread): whichever thread
// emits `invoke`, `_on_invoke` runs later, queued, on the dispatcher's own
// thread, in the order of emission.
//
// The calls themselves travel through a queue of our own under a std::mutex,
// and Qt only carries an argument-less wake-up: Qt's own queued arguments are
// handed over under locks inside the Qt library, which ThreadSanitizer cannot
// see, so it would report every hand-over from the hook's thread as a race.
class _Dispatcher : public QObject {
    Q_OBJECT
public:
    explicit _Dispatcher(QObject *parent = nullptr);

signals:
    // The call carries its arguments bound in.
    void invoke(const HotkeyCall &call);

private slots:
    void _enqueue(const HotkeyCall &call);  // on the emitting thread
    void _drain();                          // on the dispatcher's thread
    void _on_invoke(const HotkeyCall &call);

private:
    std::mutex _mutex;
    std::deque<HotkeyCall> _pending;  // guarded by _mutex
    bool _wake_posted = false;        // guarded by _mutex
};

// Fires its callback when Space is pressed three times within 0.8 s in the
// watched window. Never consumes the event.
class _SpaceFilter : public QObject {
    Q_OBJECT
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    explicit _SpaceFilter(std::function<void()> cb, QObject *parent = nullptr, Clock clock = {});
    bool eventFilter(QObject *watched, QEvent *event) override;

    std::function<void()> cb;

private:
    Clock _clock;
    std::deque<double> _times;
};

class HotkeyManager : public QObject {
    Q_OBJECT
public:
    explicit HotkeyManager(QWidget *parent = nullptr);
    ~HotkeyManager() override;

    bool register_shortcut(const QString &sequence, std::function<void()> callback, bool suppress_warning = false);
    void unregister_shortcut();
    std::optional<QString> get_backend() const;
    void cleanup();
    bool is_valid_shortcut(const QString &sequence) const;
    bool is_registered() const;
    // Nothing in the program starts the triple-space toggle. Its window filter
    // sees only key presses that reach the pill, which never has the keyboard
    // focus now, so on that path it no longer fires.
    void start_triple_space_toggle(std::function<void()> callback);
    void stop_triple_space_toggle();

    // The dictation shortcut, a registration of its own beside the show/hide
    // one. `on_press` runs on the GUI thread at each press, `on_release` when
    // the key goes up again. Refused, with a "Shortcut Error" warning unless
    // suppressed, when the validity rule refuses it, when it is the show/hide
    // shortcut in force, or when another program holds the keys; the
    // registration in force then stays as it is.
    bool register_dictation_shortcut(const QString &sequence, std::function<void()> on_press,
                                     std::function<void()> on_release, bool suppress_warning = false);
    void unregister_dictation_shortcut();
    bool is_dictation_registered() const;
    // Whether the dictation shortcut's key is down now: pressed and not yet
    // released. Noted on the hook's thread as the key moves, ahead of the
    // callbacks' way to the GUI thread; read on the GUI thread.
    bool is_dictation_key_down() const;
    // The same for the show/hide shortcut: while either is held the keyboard
    // is grabbed for us (X11), and a held Alt would change a chord sent now.
    bool is_shortcut_key_down() const;

    // Whether the desktop refused or ended one of our shortcuts in this run:
    // the user then binds keys to the command line in the desktop's settings.
    bool desktop_unbound_shortcuts() const { return _desktop_unbound; }

signals:
    // A shortcut the desktop did not bind after all, or ended since (a portal
    // answers later, and may ask the user first). Told once until the next
    // registration, as a sentence for the user; never in a modal box, which
    // would take the keyboard from the user's application.
    void shortcut_lost(const QString &text);

private:
    void _on_loss(HotkeyHandle handle, const QString &reason, bool ended);

    // A callback slot written on the GUI thread and read by the hook's thread
    // at every activation.
    class CallbackCell {
    public:
        void set(std::function<void()> callback);
        std::shared_ptr<const std::function<void()>> get() const;

    private:
        mutable std::mutex _mutex;
        std::shared_ptr<const std::function<void()>> _callback;
    };

    GlobalHotkeyHook &_ensure_hook();
    // Puts a registration of `sequence` in place of the one `registered` and
    // `id` describe; throws what the hook throws, leaving nothing registered.
    void _replace_registration(bool &registered, HotkeyHandle &id, const QString &sequence,
                               std::function<void()> on_press, std::function<void()> on_release);
    void _remove_registration(bool &registered, HotkeyHandle id);
    std::function<void()> _hook_wrapper(std::shared_ptr<CallbackCell> cell);
    void _install_space_filter();
    void _warn(const QString &text, bool suppress_warning);

    QPointer<QWidget> _parent;
    std::optional<QString> _backend;
    std::unique_ptr<GlobalHotkeyHook> _hook;
    bool _keyboard_handler_registered = false;
    HotkeyHandle _keyboard_id = 0;
    std::shared_ptr<CallbackCell> _callback = std::make_shared<CallbackCell>();
    QString _shortcut_sequence;  // the show/hide shortcut in force, or empty
    std::shared_ptr<std::atomic<bool>> _shortcut_down;
    bool _dictation_registered = false;
    HotkeyHandle _dictation_id = 0;
    std::shared_ptr<CallbackCell> _dictation_press = std::make_shared<CallbackCell>();
    std::shared_ptr<CallbackCell> _dictation_release = std::make_shared<CallbackCell>();
    // One per registration, written by its hook callbacks: a late callback of a
    // registration that is gone cannot mark the next one's key as down.
    std::shared_ptr<std::atomic<bool>> _dictation_down;
    _Dispatcher *_dispatcher = nullptr;
    std::optional<HotkeyHandle> _triple_space_id;
    QPointer<_SpaceFilter> _space_filter;
    std::shared_ptr<CallbackCell> _triple_space_callback = std::make_shared<CallbackCell>();
    bool _desktop_unbound = false;
    bool _loss_told = false;
};
