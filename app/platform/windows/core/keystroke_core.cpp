#include "app/platform/windows/core/keystroke_core.h"

#include "app/platform/utf16_units.h"
#include "app/platform/typing_stop.h"
#include "app/platform/windows/core/windows_error.h"
#include "app/platform/windows/core/windows_keys.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace {

INPUT key_input(UINT vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = WORD(vk);
    input.ki.wScan = WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended_virtual_key(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    return input;
}

}  // namespace

std::vector<INPUT> chord_inputs(const std::vector<UINT> &virtual_keys) {
    std::vector<INPUT> inputs;
    for (UINT vk : virtual_keys) inputs.push_back(key_input(vk, true));
    for (auto it = virtual_keys.rbegin(); it != virtual_keys.rend(); ++it) inputs.push_back(key_input(*it, false));
    return inputs;
}

bool windows_modifiers_held() {
    for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN}) {
        if (GetAsyncKeyState(vk) & 0x8000) return true;
    }
    return false;
}

void send_inputs(const std::vector<INPUT> &inputs) {
    if (inputs.empty()) return;
    const UINT sent = SendInput(UINT(inputs.size()), const_cast<INPUT *>(inputs.data()), sizeof(INPUT));
    if (sent != inputs.size()) {
        throw WindowsError(GetLastError(), "SendInput sent " + std::to_string(sent) + " of " +
                                               std::to_string(inputs.size()) + " key events");
    }
}

bool send_chord(const std::vector<UINT> &virtual_keys, std::chrono::milliseconds release_wait) {
    const std::vector<INPUT> inputs = chord_inputs(virtual_keys);
    const bool released = wait_until_released(windows_modifiers_held, release_wait);
    send_inputs(inputs);
    return released;
}

namespace {

INPUT unicode_input(wchar_t unit, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = WORD(unit);
    input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
    return input;
}

}  // namespace

std::vector<INPUT> character_inputs(char32_t character, bool shift_return) {
    if (character == U'\n') {
        return shift_return ? chord_inputs({VK_SHIFT, VK_RETURN}) : chord_inputs({VK_RETURN});
    }
    const Utf16Units utf16 = utf16_units(character);
    std::vector<INPUT> inputs;
    for (std::size_t i = 0; i < utf16.count; ++i) {
        inputs.push_back(unicode_input(wchar_t(utf16.units[i]), true));
        inputs.push_back(unicode_input(wchar_t(utf16.units[i]), false));
    }
    return inputs;
}

bool type_text(const std::u32string &text, bool shift_return, std::chrono::milliseconds release_wait,
               std::chrono::milliseconds per_character) {
    const bool released = wait_until_released(windows_modifiers_held, release_wait);
    const HWND target = GetForegroundWindow();
    size_t typed = 0;
    const auto stop = [&](const std::string &why) { stop_typing(typed, text.size(), why); };
    for (const char32_t character : text) {
        // Keys after the window closed would land wherever the system puts the
        // foreground next, and a window that came forward is not where the
        // user wanted the text.
        if (!target || !IsWindow(target)) stop("the window that had the keyboard closed");
        if (GetForegroundWindow() != target) stop("the keyboard moved to another window");
        // One call per character, so nothing slips between its halves.
        send_inputs(character_inputs(character, shift_return));
        ++typed;
        if (per_character.count() > 0) std::this_thread::sleep_for(per_character);
    }
    return released;
}
