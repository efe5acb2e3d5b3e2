// Synthetic keystrokes on Windows through SendInput.

#include "app/platform/hotkey_sequence.h"
#include "app/platform/keystroke_sender.h"
#include "app/platform/windows/core/windows_keys.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

namespace {

[[noreturn]] void fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

UINT virtual_key_for_name(const QString &name) {
    if (const auto modifier = sender_modifier_for_name(name)) {
        switch (*modifier) {
            case SenderModifier::Control:
                return VK_CONTROL;
            case SenderModifier::Alt:
                return VK_MENU;
            case SenderModifier::Shift:
                return VK_SHIFT;
            case SenderModifier::Command:
                return VK_LWIN;
        }
    }
    const auto keysym = keysym_for_key_name(name.trimmed().toLower());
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

        wait_for_modifier_release(modifiers_held);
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
