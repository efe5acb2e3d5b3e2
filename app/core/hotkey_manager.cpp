#include "app/core/hotkey_manager.h"

#include "app/utils/diagnostics.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>

#include <chrono>
#include <utility>

namespace {

const QString KEYBOARD_BACKEND = QStringLiteral("keyboard");
const QString TRIPLE_SPACE_SEQUENCE = QStringLiteral("space, space, space");
constexpr double TRIPLE_SPACE_WINDOW_SEC = 0.8;

// A registration's press and release that mark, on the hook's thread, whether
// its key is down now, ahead of the callbacks' way to the GUI thread (either
// callback may be empty). Each registration has its own mark: a late callback
// of one that is gone cannot mark the next one's key as down.
std::pair<std::function<void()>, std::function<void()>> noting_key_down(std::shared_ptr<std::atomic<bool>> down,
                                                                        std::function<void()> on_press,
                                                                        std::function<void()> on_release) {
    return {[down, call = std::move(on_press)] {
                down->store(true);
                if (call) call();
            },
            [down, call = std::move(on_release)] {
                down->store(false);
                if (call) call();
            }};
}
// F1 to F24 may stand alone as a shortcut; no application takes them for typing.
constexpr Keysym GLOBAL_FUNCTION_KEYS = 24;
// No key combination is written with more characters than this
// ("Ctrl+Alt+Shift+Meta+Media Previous" has 34); a longer text in config.json
// is refused before it is read, and shown only by its start.
constexpr qsizetype SHORTCUT_TEXT_LIMIT = 100;
constexpr qsizetype SHORTCUT_SHOWN_CHARACTERS = 40;

// A reason from below ("'ctrl+alt+d' is already taken by another application")
// as a sentence after "Could not register '…'.".
QString as_sentence(QString reason) {
    if (!reason.isEmpty()) reason[0] = reason[0].toUpper();
    if (!reason.endsWith(QLatin1Char('.'))) reason += QLatin1Char('.');
    return reason;
}

// No Qt global-hotkey library is part of this build; the order of the choice is
// kept so that adding one only means answering true here.
constexpr bool QT_HOTKEY_OBJECT_AVAILABLE = false;

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<QString> HOTKEY_BACKEND() {
    static const std::optional<QString> backend = []() -> std::optional<QString> {
        if (QT_HOTKEY_OBJECT_AVAILABLE) return QStringLiteral("qhotkey");
        if (global_hotkey_hook_available()) return KEYBOARD_BACKEND;
        return std::nullopt;
    }();
    return backend;
}

QString shortcut_for_display(const QString &sequence) { return text_preview(sequence, SHORTCUT_SHOWN_CHARACTERS); }

std::optional<QString> shortcut_refusal(const QString &sequence) {
    if (sequence.size() > SHORTCUT_TEXT_LIMIT) return QStringLiteral("It is too long to be a key combination.");
    const HotkeySequence parsed = parse_hotkey_sequence(sequence);
    if (!parsed.ok()) return QStringLiteral("It is not a key combination.");
    if (parsed.steps.size() > 1) return QStringLiteral("A shortcut is a single key combination.");
    const HotkeyStep &step = parsed.steps.front();
    if (step.modifiers & (HOTKEY_CTRL | HOTKEY_ALT | HOTKEY_META)) return std::nullopt;
    const bool function_key = step.keysym >= keysyms::F1 && step.keysym < keysyms::F1 + GLOBAL_FUNCTION_KEYS;
    if (function_key && step.modifiers == 0) return std::nullopt;
    return QStringLiteral("A shortcut needs Ctrl, Alt or Meta, or must be a function key F1\u2013F24 on its own.");
}

bool same_shortcut(const QString &a, const QString &b) {
    if (a.size() > SHORTCUT_TEXT_LIMIT || b.size() > SHORTCUT_TEXT_LIMIT) return false;
    const HotkeySequence first = parse_hotkey_sequence(a);
    const HotkeySequence second = parse_hotkey_sequence(b);
    return first.ok() && second.ok() && first.steps == second.steps;
}

QString dictation_conflict_reason() {
    return QStringLiteral("It is already the shortcut that shows and hides the window.");
}

// ---------------------------------------------------------------------------

_Dispatcher::_Dispatcher(QObject *parent) : QObject(parent) {
    qRegisterMetaType<HotkeyCall>();
    // Direct: the call is queued by _enqueue on the emitting thread itself.
    connect(this, &_Dispatcher::invoke, this, &_Dispatcher::_enqueue, Qt::DirectConnection);
}

void _Dispatcher::_enqueue(const HotkeyCall &call) {
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        _pending.push_back(call);
        wake = !std::exchange(_wake_posted, true);
    }
    // One wake-up serves every call queued before it is handled.
    if (wake) QMetaObject::invokeMethod(this, "_drain", Qt::QueuedConnection);
}

void _Dispatcher::_drain() {
    std::deque<HotkeyCall> calls;
    {
        std::lock_guard lock(_mutex);
        calls.swap(_pending);
        _wake_posted = false;
    }
    for (const HotkeyCall &call : calls) _on_invoke(call);
}

void _Dispatcher::_on_invoke(const HotkeyCall &call) {
    try {
        if (call) call();
    } catch (...) {
        print_line(QStringLiteral("DEBUG: Hotkey callback failed: %1").arg(exception_text(std::current_exception())));
    }
}

// ---------------------------------------------------------------------------

_SpaceFilter::_SpaceFilter(std::function<void()> cb, QObject *parent, Clock clock)
    : QObject(parent), cb(std::move(cb)), _clock(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

bool _SpaceFilter::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space) {
        _times.push_back(_clock());
        while (_times.size() > 3) _times.pop_front();
        // The small tolerance keeps presses exactly 0.8 s apart inside the window
        // whatever rounding the clock's subtraction brings.
        if (_times.size() == 3 && _times.back() - _times.front() <= TRIPLE_SPACE_WINDOW_SEC + 1e-9) {
            _times.clear();
            try {
                if (cb) cb();
            } catch (...) {
                print_line(QStringLiteral("DEBUG: Triple-space callback failed: %1")
                               .arg(exception_text(std::current_exception())));
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------

void HotkeyManager::CallbackCell::set(std::function<void()> callback) {
    auto value = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
    std::lock_guard lock(_mutex);
    _callback = std::move(value);
}

std::shared_ptr<const std::function<void()>> HotkeyManager::CallbackCell::get() const {
    std::lock_guard lock(_mutex);
    return _callback;
}

HotkeyManager::HotkeyManager(QWidget *parent)
    : QObject(parent), _parent(parent), _backend(HOTKEY_BACKEND()), _dispatcher(new _Dispatcher(this)) {}

HotkeyManager::~HotkeyManager() {
    // The hook's thread emits into the dispatcher; it has to be gone first.
    _hook.reset();
    if (_space_filter && _parent) _parent->removeEventFilter(_space_filter);
}

std::optional<QString> HotkeyManager::get_backend() const { return _backend; }

GlobalHotkeyHook &HotkeyManager::_ensure_hook() {
    if (!_hook) {
        _hook = create_global_hotkey_hook();
        _hook->set_loss_listener(
            [this](HotkeyHandle handle, const QString &reason, bool ended) { _on_loss(handle, reason, ended); });
    }
    return *_hook;
}

void HotkeyManager::_on_loss(HotkeyHandle handle, const QString &reason, bool ended) {
    if (_keyboard_handler_registered && handle == _keyboard_id) {
        _keyboard_handler_registered = false;
        _shortcut_sequence.clear();
    } else if (_dictation_registered && handle == _dictation_id) {
        // The hook played the release of a key held down; none comes after.
        _dictation_registered = false;
        _dictation_down.reset();
    } else {
        return;  // a registration replaced in the meantime
    }
    _desktop_unbound = true;
    print_line(QStringLiteral("DEBUG: Shortcut lost: %1").arg(reason));
    // Both shortcuts go together when the desktop refuses or revokes: one notice.
    if (std::exchange(_loss_told, true)) return;
    emit shortcut_lost(ended ? QStringLiteral("The desktop ended Sonavel's shortcuts. They are asked for again at "
                                              "the next start; Settings shows how to bind keys yourself.")
                             : QStringLiteral("The desktop did not bind Sonavel's shortcuts. Settings shows how "
                                              "to bind keys yourself."));
}

std::function<void()> HotkeyManager::_hook_wrapper(std::shared_ptr<CallbackCell> cell) {
    // Runs on the hook's thread: it only hands the callback of this moment to
    // the GUI thread. The manager destroys the hook (joining its thread) before
    // the dispatcher, so the pointer outlives every call.
    _Dispatcher *dispatcher = _dispatcher;
    return [cell = std::move(cell), dispatcher] {
        try {
            const auto callback = cell->get();
            if (callback && *callback) emit dispatcher->invoke(*callback);
        } catch (...) {
            print_line(
                QStringLiteral("DEBUG: Hotkey dispatch failed: %1").arg(exception_text(std::current_exception())));
        }
    };
}

bool HotkeyManager::register_shortcut(const QString &sequence, std::function<void()> callback, bool suppress_warning) {
    if (_backend != KEYBOARD_BACKEND) {
        _callback->set(std::move(callback));
        _warn(QStringLiteral("No global hotkey backend available on this system."), suppress_warning);
        return false;
    }
    // Refused before anything changes: the registration in force, and the
    // callback it runs, stay as they are.
    if (const std::optional<QString> refusal = shortcut_refusal(sequence)) {
        print_line(QStringLiteral("DEBUG: Shortcut %1 refused: %2").arg(shortcut_for_display(sequence), *refusal));
        _warn(QStringLiteral("Could not register '%1'. %2").arg(shortcut_for_display(sequence), *refusal),
              suppress_warning);
        return false;
    }
    _callback->set(std::move(callback));
    _shortcut_down.reset();
    auto down = std::make_shared<std::atomic<bool>>(false);
    auto [press, release] = noting_key_down(down, _hook_wrapper(_callback), {});
    try {
        _replace_registration(_keyboard_handler_registered, _keyboard_id, sequence, std::move(press),
                              std::move(release));
        _shortcut_sequence = sequence;
        _shortcut_down = std::move(down);
        return true;
    } catch (...) {
        _shortcut_sequence.clear();
        const QString reason = exception_text(std::current_exception());
        print_line(QStringLiteral("DEBUG: Failed to register shortcut %1: %2").arg(sequence, reason));
        _warn(QStringLiteral("Could not register '%1'. %2").arg(sequence, as_sentence(reason)), suppress_warning);
        return false;
    }
}

void HotkeyManager::_replace_registration(bool &registered, HotkeyHandle &id, const QString &sequence,
                                          std::function<void()> on_press, std::function<void()> on_release) {
    if (registered) {
        // Cleared at once: if the new registration fails, nothing is in force.
        registered = false;
        _ensure_hook().remove_hotkey(id);
    }
    id = _ensure_hook().add_hotkey(sequence.toLower(), std::move(on_press), std::move(on_release));
    registered = true;
    // A new registration's loss is news again.
    _loss_told = false;
}

void HotkeyManager::_remove_registration(bool &registered, HotkeyHandle id) {
    if (!registered) return;
    try {
        if (_hook) _hook->remove_hotkey(id);
    } catch (...) {
        print_line(
            QStringLiteral("DEBUG: Failed to unregister shortcut: %1").arg(exception_text(std::current_exception())));
    }
    registered = false;
}

void HotkeyManager::unregister_shortcut() {
    if (_backend != KEYBOARD_BACKEND) return;
    _remove_registration(_keyboard_handler_registered, _keyboard_id);
    _shortcut_sequence.clear();
    _shortcut_down.reset();
}

bool HotkeyManager::register_dictation_shortcut(const QString &sequence, std::function<void()> on_press,
                                                std::function<void()> on_release, bool suppress_warning) {
    if (_backend != KEYBOARD_BACKEND) {
        _warn(QStringLiteral("No global hotkey backend available on this system."), suppress_warning);
        return false;
    }
    std::optional<QString> refusal = shortcut_refusal(sequence);
    // Both would fire at every press: the show/hide shortcut keeps its keys.
    if (!refusal && _keyboard_handler_registered && same_shortcut(sequence, _shortcut_sequence))
        refusal = dictation_conflict_reason();
    if (refusal) {
        print_line(
            QStringLiteral("DEBUG: Dictation shortcut %1 refused: %2").arg(shortcut_for_display(sequence), *refusal));
        _warn(QStringLiteral("Could not register '%1'. %2").arg(shortcut_for_display(sequence), *refusal),
              suppress_warning);
        return false;
    }
    _dictation_press->set(std::move(on_press));
    _dictation_release->set(std::move(on_release));
    _dictation_down.reset();
    auto down = std::make_shared<std::atomic<bool>>(false);
    auto [press, release] = noting_key_down(down, _hook_wrapper(_dictation_press), _hook_wrapper(_dictation_release));
    try {
        _replace_registration(_dictation_registered, _dictation_id, sequence, std::move(press), std::move(release));
        _dictation_down = std::move(down);
        return true;
    } catch (...) {
        const QString reason = exception_text(std::current_exception());
        print_line(QStringLiteral("DEBUG: Failed to register dictation shortcut %1: %2").arg(sequence, reason));
        _warn(QStringLiteral("Could not register '%1'. %2").arg(sequence, as_sentence(reason)), suppress_warning);
        return false;
    }
}

void HotkeyManager::unregister_dictation_shortcut() {
    if (_backend != KEYBOARD_BACKEND) return;
    _remove_registration(_dictation_registered, _dictation_id);
    // No release will come for a key that is no longer ours.
    _dictation_down.reset();
}

bool HotkeyManager::is_dictation_registered() const { return _backend == KEYBOARD_BACKEND && _dictation_registered; }

bool HotkeyManager::is_dictation_key_down() const { return _dictation_down && _dictation_down->load(); }

bool HotkeyManager::is_shortcut_key_down() const { return _shortcut_down && _shortcut_down->load(); }

bool HotkeyManager::is_registered() const { return _backend == KEYBOARD_BACKEND && _keyboard_handler_registered; }

void HotkeyManager::cleanup() {
    unregister_shortcut();
    _callback->set(nullptr);
    unregister_dictation_shortcut();
    _dictation_press->set(nullptr);
    _dictation_release->set(nullptr);
    stop_triple_space_toggle();
    // Nothing is registered any more; the hook's thread and its connection to
    // the window system go too. A later registration starts a new hook.
    _hook.reset();
}

bool HotkeyManager::is_valid_shortcut(const QString &sequence) const {
    const QKeySequence keys = QKeySequence::fromString(sequence, QKeySequence::PortableText);
    if (keys.isEmpty()) return false;
    const int combined = keys[0].toCombined();
    if (combined == 0) return false;
    const int modifiers = combined & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    const int key = combined & 0x1FFFFFF;
    if (modifiers == 0) return false;
    return key != 0 && key != Qt::Key_Control && key != Qt::Key_Shift && key != Qt::Key_Alt && key != Qt::Key_Meta;
}

void HotkeyManager::start_triple_space_toggle(std::function<void()> callback) {
    stop_triple_space_toggle();
    _triple_space_callback->set(std::move(callback));
    if (_backend == KEYBOARD_BACKEND) {
        try {
            _triple_space_id = _ensure_hook().add_hotkey(TRIPLE_SPACE_SEQUENCE, _hook_wrapper(_triple_space_callback));
            return;
        } catch (...) {
            print_line(QStringLiteral("DEBUG: Triple-space toggle falls back to the window's key events: %1")
                           .arg(exception_text(std::current_exception())));
        }
    }
    _install_space_filter();
}

void HotkeyManager::_install_space_filter() {
    if (!_parent) return;
    const auto callback = _triple_space_callback->get();
    auto *filter = new _SpaceFilter(callback ? *callback : std::function<void()>(), this);
    _parent->installEventFilter(filter);
    _space_filter = filter;
}

void HotkeyManager::stop_triple_space_toggle() {
    if (_triple_space_id) {
        try {
            if (_hook) _hook->remove_hotkey(*_triple_space_id);
        } catch (...) {
        }
        _triple_space_id.reset();
    }
    if (_space_filter) {
        if (_parent) _parent->removeEventFilter(_space_filter);
        // Later, not now: this may run from inside the filter's own callback.
        _space_filter->deleteLater();
        _space_filter = nullptr;
    }
}

void HotkeyManager::_warn(const QString &text, bool suppress_warning) {
    if (suppress_warning || !_parent) return;
    QMessageBox::warning(_parent, QStringLiteral("Shortcut Error"), text);
}
