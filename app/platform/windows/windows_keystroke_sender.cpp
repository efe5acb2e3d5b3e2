// Synthetic keystrokes on Windows through SendInput.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/windows/windows_keys.h"
#include "app/utils/diagnostics.h"

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A modifier the user still holds from the shortcut would change the chord
// (Alt+Ctrl+V is not a paste); wait this long at most for it to be let go.
constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{1000};
constexpr std::chrono::milliseconds MODIFIER_POLL_INTERVAL{10};

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

UINT virtual_key_for_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("ctrl") || n == QLatin1String("control")) return VK_CONTROL;
    if (n == QLatin1String("alt")) return VK_MENU;
    if (n == QLatin1String("shift")) return VK_SHIFT;
    if (n == QLatin1String("command") || n == QLatin1String("cmd") || n == QLatin1String("meta") ||
        n == QLatin1String("super") || n == QLatin1String("win"))
        return VK_LWIN;
    const auto keysym = keysym_for_key_name(n);
    if (!keysym) fail(QStringLiteral("unknown key name '%1'").arg(name));
    const UINT vk = virtual_key_for_keysym(*keysym);
    if (vk == 0) fail(QStringLiteral("the key '%1' has no virtual-key code in the current keyboard layout").arg(name));
    return vk;
}

bool modifiers_held() {
    for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN}) {
        if (GetAsyncKeyState(vk) & 0x8000) return true;
    }
    return false;
}

void wait_for_released_modifiers() {
    const auto deadline = std::chrono::steady_clock::now() + MODIFIER_RELEASE_WAIT;
    while (modifiers_held()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            print_line(QStringLiteral("DEBUG: Modifier keys still held after %1 ms; sending keys anyway")
                           .arg(MODIFIER_RELEASE_WAIT.count()));
            return;
        }
        std::this_thread::sleep_for(MODIFIER_POLL_INTERVAL);
    }
}

INPUT key_input(UINT vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = WORD(vk);
    input.ki.wScan = WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended_virtual_key(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

class WindowsKeystrokeSender final : public KeystrokeSender {
public:
    void send_chord(const QStringList &keys) override { send(keys); }
    void press_key(const QString &key) override { send({key}); }

private:
    static void send(const QStringList &keys) {
        if (keys.isEmpty()) fail(QStringLiteral("no keys to send"));
        std::vector<UINT> codes;
        for (const QString &key : keys) codes.push_back(virtual_key_for_name(key));
        std::vector<INPUT> inputs;
        for (UINT vk : codes) inputs.push_back(key_input(vk, true));
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) inputs.push_back(key_input(*it, false));

        wait_for_released_modifiers();
        // One call, so no other input can slip between our presses and releases.
        const UINT sent = SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
        if (sent != inputs.size()) {
            fail(QStringLiteral("SendInput sent %1 of %2 key events (error %3); another program may block input")
                     .arg(sent)
                     .arg(inputs.size())
                     .arg(GetLastError()));
        }
    }
};

}  // namespace

std::unique_ptr<KeystrokeSender> system_keystroke_sender() { return std::make_unique<WindowsKeystrokeSender>(); }
