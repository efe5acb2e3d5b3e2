#include "app/platform/keystroke_sender.h"

#include "app/utils/diagnostics.h"

#include <chrono>
#include <thread>

namespace {

constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{1000};
constexpr std::chrono::milliseconds MODIFIER_POLL_INTERVAL{10};

}  // namespace

std::optional<SenderModifier> sender_modifier_for_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("ctrl") || n == QLatin1String("control")) return SenderModifier::Control;
    if (n == QLatin1String("alt") || n == QLatin1String("option")) return SenderModifier::Alt;
    if (n == QLatin1String("shift")) return SenderModifier::Shift;
    // Command is macOS's; elsewhere its place on the keyboard holds Super.
    if (n == QLatin1String("command") || n == QLatin1String("cmd") || n == QLatin1String("meta") ||
        n == QLatin1String("super") || n == QLatin1String("win"))
        return SenderModifier::Command;
    return std::nullopt;
}

void wait_for_modifier_release(const std::function<bool()> &modifiers_held) {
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
