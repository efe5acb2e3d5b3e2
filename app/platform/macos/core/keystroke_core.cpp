#include "app/platform/macos/core/keystroke_core.h"

#include "app/platform/utf16_units.h"
#include "app/platform/typing_stop.h"

#include <ApplicationServices/ApplicationServices.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace {

constexpr CGEventFlags MODIFIER_FLAGS =
    kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskShift;

void post_key(CGEventSourceRef source, const MacKey &key, bool down, CGEventFlags flags) {
    CGEventRef event = CGEventCreateKeyboardEvent(source, CGKeyCode(key.code), down);
    if (!event) throw std::runtime_error("cannot create a keyboard event");
    CGEventSetFlags(event, flags);
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

}  // namespace

bool mac_modifiers_held() { return CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState) & MODIFIER_FLAGS; }

bool send_chord(const std::vector<MacKey> &keys, std::chrono::milliseconds release_wait) {
    const bool released = wait_until_released(mac_modifiers_held, release_wait);
    const std::unique_ptr<std::remove_pointer_t<CGEventSourceRef>, decltype(&CFRelease)> source(
        CGEventSourceCreate(kCGEventSourceStateHIDSystemState), &CFRelease);
    if (!source) throw std::runtime_error("cannot create a Quartz event source; is accessibility access granted?");
    CGEventFlags flags = 0;
    for (const MacKey &key : keys) {
        flags |= CGEventFlags(key.flag);
        post_key(source.get(), key, true, flags);
    }
    // A modifier's own release already reports it as up.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        flags &= ~CGEventFlags(it->flag);
        post_key(source.get(), *it, false, flags);
    }
    return released;
}

namespace {

constexpr CGKeyCode RETURN_KEY_CODE = 36;  // kVK_Return
// Quartz hands events to the application at once; a short breath between
// characters keeps slow text views from merging or dropping them.
constexpr std::chrono::microseconds PER_CHARACTER{500};

// The process that owns the frontmost normal window, or -1.
long frontmost_window_owner() {
    long owner = -1;
    CFArrayRef windows = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                                    kCGNullWindowID);
    if (!windows) return owner;
    for (CFIndex i = 0; i < CFArrayGetCount(windows) && owner < 0; ++i) {
        auto info = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(windows, i));
        int layer = -1;
        auto layer_number = static_cast<CFNumberRef>(CFDictionaryGetValue(info, kCGWindowLayer));
        if (!layer_number || !CFNumberGetValue(layer_number, kCFNumberIntType, &layer) || layer != 0) continue;
        auto pid_number = static_cast<CFNumberRef>(CFDictionaryGetValue(info, kCGWindowOwnerPID));
        if (pid_number) CFNumberGetValue(pid_number, kCFNumberLongType, &owner);
    }
    CFRelease(windows);
    return owner;
}

void post_text_key(CGEventSourceRef source, const UniChar *units, UniCharCount count, bool down) {
    CGEventRef event = CGEventCreateKeyboardEvent(source, 0, down);
    if (!event) throw std::runtime_error("cannot create a keyboard event");
    CGEventSetFlags(event, 0);
    CGEventKeyboardSetUnicodeString(event, count, units);
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

}  // namespace

bool type_text(const std::u32string &text, bool shift_return, std::chrono::milliseconds release_wait) {
    const bool released = wait_until_released(mac_modifiers_held, release_wait);
    const std::unique_ptr<std::remove_pointer_t<CGEventSourceRef>, decltype(&CFRelease)> source(
        CGEventSourceCreate(kCGEventSourceStateHIDSystemState), &CFRelease);
    if (!source) throw std::runtime_error("cannot create a Quartz event source; is accessibility access granted?");
    const long target = frontmost_window_owner();
    size_t typed = 0;
    const auto stop = [&](const std::string &why) { stop_typing(typed, text.size(), why); };
    for (const char32_t character : text) {
        const long now = frontmost_window_owner();
        if (now != target) {
            stop(now < 0 ? "the window that had the keyboard closed" : "the keyboard moved to another window");
        }
        if (character == U'\n') {
            const MacKey shift{56, kCGEventFlagMaskShift};  // kVK_Shift
            const MacKey enter{RETURN_KEY_CODE, 0};
            if (shift_return) {
                post_key(source.get(), shift, true, kCGEventFlagMaskShift);
                post_key(source.get(), enter, true, kCGEventFlagMaskShift);
                post_key(source.get(), enter, false, kCGEventFlagMaskShift);
                post_key(source.get(), shift, false, 0);
            } else {
                post_key(source.get(), enter, true, 0);
                post_key(source.get(), enter, false, 0);
            }
        } else {
            const Utf16Units utf16 = utf16_units(character);
            const UniChar units[2] = {UniChar(utf16.units[0]), UniChar(utf16.units[1])};
            post_text_key(source.get(), units, UniCharCount(utf16.count), true);
            post_text_key(source.get(), units, UniCharCount(utf16.count), false);
        }
        ++typed;
        std::this_thread::sleep_for(PER_CHARACTER);
    }
    return released;
}
