#include "app/platform/macos/core/focus_return_core.h"

// Plain C++ through the Objective-C runtime, so no Objective-C++ file is needed.
#include <objc/message.h>
#include <objc/runtime.h>
#include <unistd.h>

namespace {

// NSApplicationActivateIgnoringOtherApps; NSUInteger is unsigned long on 64-bit macOS.
constexpr unsigned long ACTIVATE_IGNORING_OTHER_APPS = 1ul << 1;

id send_id(id receiver, const char *selector) {
    return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(receiver, sel_registerName(selector));
}

}  // namespace

int foreign_frontmost_application() {
    const Class workspace_class = objc_getClass("NSWorkspace");
    if (!workspace_class) return 0;
    const id workspace = send_id(reinterpret_cast<id>(workspace_class), "sharedWorkspace");
    const id application = workspace ? send_id(workspace, "frontmostApplication") : nullptr;
    if (!application) return 0;
    const int pid = reinterpret_cast<int (*)(id, SEL)>(objc_msgSend)(application, sel_registerName("processIdentifier"));
    return pid == int(getpid()) ? 0 : pid;
}

bool activate_application(int pid) {
    const Class running_class = objc_getClass("NSRunningApplication");
    if (!running_class || pid <= 0) return false;
    const id application = reinterpret_cast<id (*)(id, SEL, int)>(objc_msgSend)(
        reinterpret_cast<id>(running_class), sel_registerName("runningApplicationWithProcessIdentifier:"), pid);
    if (!application) return false;
    return reinterpret_cast<BOOL (*)(id, SEL, unsigned long)>(objc_msgSend)(
        application, sel_registerName("activateWithOptions:"), ACTIVATE_IGNORING_OTHER_APPS);
}
