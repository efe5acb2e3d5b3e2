#include "app/platform/macos/core/browser_core.h"

#include <CoreServices/CoreServices.h>

bool open_with_launch_services(const std::string &address) {
    CFURLRef url = CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(address.data()),
                                        CFIndex(address.size()), kCFStringEncodingUTF8, nullptr);
    if (!url) return false;
    const OSStatus status = LSOpenCFURLRef(url, nullptr);
    CFRelease(url);
    return status == noErr;
}
