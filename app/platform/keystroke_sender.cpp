#include "app/platform/keystroke_sender.h"

#include "app/platform/modifier_wait.h"
#include "app/utils/diagnostics.h"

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

void note_modifiers_still_held() {
    print_line(QStringLiteral("DEBUG: Modifier keys still held after %1 ms; sending keys anyway")
                   .arg(MODIFIER_RELEASE_WAIT.count()));
}

std::u32string characters_to_type(const QString &text) {
    std::u32string characters;
    characters.reserve(size_t(text.size()));
    const QList<uint> code_points = text.toUcs4();
    for (qsizetype i = 0; i < code_points.size(); ++i) {
        const char32_t c = code_points[i];
        if (c == U'\r') {
            if (i + 1 < code_points.size() && code_points[i + 1] == U'\n') ++i;
            characters.push_back(U'\n');
        } else if (c == U'\n' || c == U'\t' || (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0))) {
            characters.push_back(c);
        }
    }
    return characters;
}

void KeystrokeSender::type_text(const QString &, bool) {
    // Senders that know their system's way to type text override this.
    throw std::runtime_error("typing text is not available on this desktop");
}
