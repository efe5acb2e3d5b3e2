// The X11 keyboard hook (core/global_hotkey_core) behind the program's hook
// interface: key-sequence text in, HotkeyError out, callbacks guarded.

#include "app/platform/global_hotkey.h"
#include "app/platform/hotkey_sequence.h"
#include "app/platform/linux/core/global_hotkey_core.h"
#include "app/platform/wayland/portal_global_shortcuts.h"
#include "app/platform/wayland/wayland_session.h"
#include "app/utils/diagnostics.h"

namespace {

std::unique_ptr<X11HotkeyHook> start_core() {
    try {
        return std::make_unique<X11HotkeyHook>([](const std::string &line) { print_line(QString::fromStdString(line)); });
    } catch (const X11HookError &e) {
        throw HotkeyError(QString::fromStdString(e.what()));
    }
}

class X11GlobalHotkeyHook final : public GlobalHotkeyHook {
public:
    HotkeyHandle add_hotkey(const QString &sequence, std::function<void()> on_press,
                            std::function<void()> on_release) override {
        const HotkeyStep step = single_hotkey_step(sequence, QStringLiteral("the X11 keyboard hook"));
        try {
            return _core->add(sequence.toStdString(), step, guarded_hotkey_callback(std::move(on_press)),
                              guarded_hotkey_callback(std::move(on_release)));
        } catch (const X11HookError &e) {
            throw HotkeyError(QString::fromStdString(e.what()));
        }
    }

    void remove_hotkey(HotkeyHandle handle) override {
        try {
            _core->remove(handle);
        } catch (const X11HookError &e) {
            throw HotkeyError(QString::fromStdString(e.what()));
        }
    }

private:
    std::unique_ptr<X11HotkeyHook> _core = start_core();
};

// Asked once: the desktop's portals do not come and go during a session.
bool shortcuts_portal() {
    static const bool offered = wayland_session() && global_shortcuts_portal_available();
    return offered;
}

}  // namespace

// The display first: where XWayland answers, the portal is not asked while
// the window is being built (a portal the bus starts first may take its time).
bool global_hotkey_hook_available() { return x11_display_available() || shortcuts_portal(); }

bool global_shortcuts_reach_everywhere() { return !wayland_session() || shortcuts_portal(); }

std::unique_ptr<GlobalHotkeyHook> create_global_hotkey_hook() {
    if (shortcuts_portal()) return portal_global_shortcuts_hook();
    return std::make_unique<X11GlobalHotkeyHook>();
}
