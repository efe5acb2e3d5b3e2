#include "app/platform/macos/core/keystroke_core.h"

#include <ApplicationServices/ApplicationServices.h>

#include <memory>
#include <stdexcept>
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
