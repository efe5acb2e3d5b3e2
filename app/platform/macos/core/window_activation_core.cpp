#include "app/platform/macos/core/window_activation_core.h"

// Plain C++ through the Objective-C runtime, so no Objective-C++ file is needed.
#include <objc/message.h>
#include <objc/runtime.h>

namespace {

// NSWindowStyleMaskNonactivatingPanel; NSUInteger is unsigned long on 64-bit macOS.
constexpr unsigned long NONACTIVATING_PANEL_MASK = 1ul << 7;

id send_id(id receiver, const char *selector) {
    return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(receiver, sel_registerName(selector));
}

}  // namespace

bool make_non_activating_panel(void *ns_view) {
    if (!ns_view) return false;
    const id window = send_id(static_cast<id>(ns_view), "window");
    if (!window) return false;
    const Class panel = objc_getClass("NSPanel");
    const bool is_panel =
        panel && reinterpret_cast<BOOL (*)(id, SEL, Class)>(objc_msgSend)(window, sel_registerName("isKindOfClass:"), panel);
    if (!is_panel) return false;
    const unsigned long mask = reinterpret_cast<unsigned long (*)(id, SEL)>(objc_msgSend)(window, sel_registerName("styleMask"));
    reinterpret_cast<void (*)(id, SEL, unsigned long)>(objc_msgSend)(window, sel_registerName("setStyleMask:"),
                                                                     mask | NONACTIVATING_PANEL_MASK);
    return true;
}
