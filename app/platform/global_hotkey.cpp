#include "app/platform/global_hotkey.h"

#include "app/utils/diagnostics.h"

HotkeyStep single_hotkey_step(const QString &sequence, const QString &hook_name) {
    const HotkeySequence parsed = parse_hotkey_sequence(sequence);
    if (!parsed.ok()) throw HotkeyError(QStringLiteral("cannot read the key sequence '%1': %2").arg(sequence, parsed.error));
    if (parsed.steps.size() > 1) {
        throw HotkeyError(QStringLiteral("%1 does not watch multi-step sequences such as '%2'; "
                                         "grabbing their keys would take them from every other application")
                              .arg(hook_name, sequence));
    }
    return parsed.steps.front();
}

void run_hotkey_callback(const std::function<void()> &callback) {
    try {
        if (callback) callback();
    } catch (const std::exception &e) {
        print_line(QStringLiteral("DEBUG: Hotkey callback failed: %1").arg(exception_text(e)));
    } catch (...) {
        print_line(QStringLiteral("DEBUG: Hotkey callback failed"));
    }
}

std::function<void()> guarded_hotkey_callback(std::function<void()> callback) {
    if (!callback) return {};
    return [callback = std::move(callback)] { run_hotkey_callback(callback); };
}
