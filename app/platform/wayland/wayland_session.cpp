#include "app/platform/wayland/wayland_session.h"

#include "app/platform/keystroke_sender.h"
#include "app/platform/linux/core/keystroke_core.h"
#include "app/platform/linux/sender_keysyms.h"
#include "app/platform/modifier_wait.h"
#include "app/platform/wayland/core/data_control_core.h"
#include "app/platform/wayland/core/keymap_core.h"
#include "app/platform/wayland/portal_remote_desktop.h"
#include "app/platform/wayland/core/virtual_keyboard_core.h"
#include "app/platform/wayland/core/wayland_connection.h"
#include "app/utils/diagnostics.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>

#include <optional>

namespace {

// How long wl-copy may take to take the text over.
constexpr int WL_COPY_WAIT_MS = 3000;

// The connection, made at the first need on the GUI thread and kept for the
// run: the clipboard serves its text from it, and the virtual keyboard must
// outlive its first keys.
class WaylandLink {
public:
    static WaylandLink &instance() {
        static WaylandLink link;
        return link;
    }

    WaylandConnection *connection() {
        if (!_tried) {
            _tried = true;
            try {
                _connection = std::make_unique<WaylandConnection>();
                _notifier = std::make_unique<QSocketNotifier>(_connection->fd(), QSocketNotifier::Read);
                QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _dispatch(); });
            } catch (const WaylandError &e) {
                print_line(QStringLiteral("DEBUG: No Wayland connection: %1").arg(QString::fromStdString(e.what())));
            }
        }
        return _connection.get();
    }

    // The user's keymap, the virtual keyboard and the clipboard, each made at
    // its first need on the connection and kept; null with the reason in
    // `why_not` when it cannot be had, which is not tried again.
    XkbKeymap *keymap(QString *why_not = nullptr) { return _part(_keymap, _keymap_error, why_not); }
    WaylandVirtualKeyboard *keyboard(QString *why_not) { return _part(_keyboard, _keyboard_error, why_not); }
    WaylandClipboard *clipboard(QString *why_not) { return _part(_clipboard, _clipboard_error, why_not); }

private:
    template <typename Part>
    Part *_part(std::unique_ptr<Part> &part, QString &error, QString *why_not) {
        if (!part && error.isEmpty()) {
            if (WaylandConnection *c = connection()) {
                try {
                    part = std::make_unique<Part>(*c);
                } catch (const WaylandError &e) {
                    error = QString::fromStdString(e.what());
                }
            } else {
                error = QStringLiteral("no Wayland connection");
            }
        }
        if (why_not) *why_not = error;
        return part.get();
    }

    void _dispatch() {
        try {
            _connection->dispatch_incoming();
        } catch (const WaylandError &e) {
            // The compositor went away: nothing more comes from it.
            print_line(QStringLiteral("DEBUG: Wayland connection lost: %1").arg(QString::fromStdString(e.what())));
            _notifier->setEnabled(false);
        }
    }

    bool _tried = false;
    std::unique_ptr<WaylandConnection> _connection;
    std::unique_ptr<QSocketNotifier> _notifier;
    std::unique_ptr<XkbKeymap> _keymap;
    QString _keymap_error;
    std::unique_ptr<WaylandVirtualKeyboard> _keyboard;
    QString _keyboard_error;
    std::unique_ptr<WaylandClipboard> _clipboard;
    QString _clipboard_error;
};

// Keys through the compositor's virtual keyboard.
class VirtualKeyboardSender final : public ResolvingKeystrokeSender<uint32_t> {
public:
    explicit VirtualKeyboardSender(WaylandVirtualKeyboard *keyboard) : _keyboard(keyboard) {}

    void type_text(const QString &text, bool shift_return) override {
        const std::u32string characters = characters_to_type(text);
        if (!wait_for_released_modifiers()) note_modifiers_still_held();
        try {
            _keyboard->type(characters, shift_return);
        } catch (const WaylandError &e) {
            throw std::runtime_error(std::string("typing stopped: ") + e.what());
        }
    }

protected:
    uint32_t resolve(const QString &name) const override { return _keyboard->key_code(keysym_for_sender_name(name)); }

    bool send_keys(const std::vector<uint32_t> &codes) override {
        const bool released = wait_for_released_modifiers();
        _keyboard->send(codes);
        return released;
    }

private:
    WaylandVirtualKeyboard *_keyboard;
};

// No way to send keys on this desktop: the text waits on the clipboard.
class ClipboardOnlySender final : public KeystrokeSender {
public:
    void send_chord(const QStringList &) override { refuse(); }
    void press_key(const QString &) override { refuse(); }
    bool pastes() const override { return false; }

private:
    [[noreturn]] static void refuse() {
        throw std::runtime_error("this desktop offers no way to send keys; the text is on the clipboard");
    }
};

}  // namespace

bool wayland_session() { return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"); }

bool wait_for_released_modifiers() {
    // The user's modifiers as XWayland sees them: it knows them while one of
    // its windows has the focus; otherwise nothing shows as held.
    static X11Keystrokes x11;
    static std::optional<std::vector<unsigned char>> modifiers;
    return wait_until_released([] {
        try {
            if (!modifiers) modifiers = x11.modifier_key_codes();
            return x11.any_held(*modifiers);
        } catch (const std::exception &) {
            return false;
        }
    });
}

std::unique_ptr<KeystrokeSender> wayland_keystroke_sender() {
    if (const auto version = remote_desktop_portal_version()) {
        if (XkbKeymap *keymap = WaylandLink::instance().keymap()) {
            print_line(QStringLiteral("DEBUG: Paste on Wayland: RemoteDesktop portal, version %1 "
                                      "(the desktop asks at the first paste; keymap from %2)")
                           .arg(*version)
                           .arg(QString::fromStdString(keymap->origin())));
            return remote_desktop_keystroke_sender(*version, [keymap](uint32_t keysym) { return keymap->key_code(keysym); });
        }
    }
    QString why_not;
    if (WaylandVirtualKeyboard *keyboard = WaylandLink::instance().keyboard(&why_not)) {
        print_line(QStringLiteral("DEBUG: Paste on Wayland: virtual keyboard (keymap from %1)")
                       .arg(QString::fromStdString(keyboard->keymap_origin())));
        return std::make_unique<VirtualKeyboardSender>(keyboard);
    }
    print_line(QStringLiteral("DEBUG: Paste on Wayland: clipboard only (no RemoteDesktop portal; %1)").arg(why_not));
    return std::make_unique<ClipboardOnlySender>();
}

bool set_wayland_clipboard(const QString &text) {
    QString why_not;
    if (WaylandClipboard *clipboard = WaylandLink::instance().clipboard(&why_not)) {
        try {
            clipboard->set_text(text.toStdString());
            return true;
        } catch (const WaylandError &e) {
            why_not = QString::fromStdString(e.what());
        }
    }
    // The last resort: wl-copy takes the focus for a moment where it must,
    // and serves the text from a process of its own.
    QProcess copy;
    copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--type"), QStringLiteral("text/plain;charset=utf-8")});
    if (!copy.waitForStarted(WL_COPY_WAIT_MS)) {
        print_line(QStringLiteral("DEBUG: Wayland clipboard not set: %1, and wl-copy cannot be started").arg(why_not));
        return false;
    }
    copy.write(text.toUtf8());
    copy.closeWriteChannel();
    if (!copy.waitForFinished(WL_COPY_WAIT_MS) || copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0) {
        print_line(QStringLiteral("DEBUG: Wayland clipboard not set: wl-copy failed: %1")
                       .arg(QString::fromUtf8(copy.readAllStandardError()).trimmed()));
        copy.kill();
        return false;
    }
    return true;
}
