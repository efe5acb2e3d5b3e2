#include "app/platform/windows/core/keystroke_core.h"

#include "app/platform/windows/core/windows_error.h"
#include "app/platform/windows/core/windows_keys.h"

#include <string>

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
