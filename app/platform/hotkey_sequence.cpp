#include "app/platform/hotkey_sequence.h"

#include <QHash>

namespace {

struct NamedKey {
    const char *name;
    Keysym keysym;
};

// Our own names plus the lower-cased names Qt's key sequences print.
constexpr NamedKey NAMED_KEYS[] = {
    {"space", keysyms::SPACE},       {"tab", keysyms::TAB},
    {"backspace", keysyms::BACKSPACE}, {"return", keysyms::RETURN},
    // Qt calls the keypad key "Enter", but people who type "enter" mean the big
    // one; the keypad key is "num+enter".
    {"enter", keysyms::RETURN},      {"esc", keysyms::ESCAPE},
    {"escape", keysyms::ESCAPE},     {"ins", keysyms::INSERT},
    {"insert", keysyms::INSERT},     {"del", keysyms::DEL},
    {"delete", keysyms::DEL},     {"home", keysyms::HOME},
    {"end", keysyms::END},           {"pgup", keysyms::PAGE_UP},
    {"pageup", keysyms::PAGE_UP},    {"pgdown", keysyms::PAGE_DOWN},
    {"pagedown", keysyms::PAGE_DOWN}, {"left", keysyms::LEFT},
    {"right", keysyms::RIGHT},       {"up", keysyms::UP},
    {"down", keysyms::DOWN},         {"print", keysyms::PRINT},
    {"pause", keysyms::PAUSE},       {"menu", keysyms::MENU},
    {"scrolllock", keysyms::SCROLL_LOCK}, {"numlock", keysyms::NUM_LOCK},
    {"capslock", keysyms::CAPS_LOCK},
};

const QHash<QString, Keysym> &named_keys() {
    static const QHash<QString, Keysym> table = [] {
        QHash<QString, Keysym> t;
        for (const NamedKey &k : NAMED_KEYS) t.insert(QString::fromLatin1(k.name), k.keysym);
        for (int i = 0; i < keysyms::F_KEY_COUNT; ++i)
            t.insert(QStringLiteral("f%1").arg(i + 1), keysyms::F1 + Keysym(i));
        return t;
    }();
    return table;
}

std::optional<Keysym> keypad_keysym(const QString &name) {
    if (name.size() == 1 && name[0] >= u'0' && name[0] <= u'9')
        return keysyms::KP_0 + Keysym(name[0].unicode() - u'0');
    if (name == QLatin1String("enter") || name == QLatin1String("return")) return keysyms::KP_ENTER;
    if (name == QLatin1String("+")) return keysyms::KP_ADD;
    if (name == QLatin1String("-")) return keysyms::KP_SUBTRACT;
    if (name == QLatin1String("*")) return keysyms::KP_MULTIPLY;
    if (name == QLatin1String("/")) return keysyms::KP_DIVIDE;
    if (name == QLatin1String(".")) return keysyms::KP_DECIMAL;
    return std::nullopt;  // other keys are the same with and without the keypad flag
}

void skip_spaces(const QString &s, qsizetype &i) {
    while (i < s.size() && s[i].isSpace()) ++i;
}

// Splits one step at '+' from position i and stops before a ',' or at the end.
// A '+' or ',' where a name is expected is itself the key ("ctrl++", "ctrl+,").
std::optional<QStringList> read_step_tokens(const QString &s, qsizetype &i, QString &error) {
    QStringList tokens;
    while (true) {
        skip_spaces(s, i);
        if (i >= s.size()) {
            error = tokens.isEmpty() ? QStringLiteral("empty key combination")
                                     : QStringLiteral("a key is missing after the last '+'");
            return std::nullopt;
        }
        const qsizetype start = i;
        while (i < s.size() && s[i] != u'+' && s[i] != u',') ++i;
        QString token = s.mid(start, i - start).trimmed();
        if (token.isEmpty()) {  // the separator itself is the key ...
            if (tokens.isEmpty() && s[i] == u',') {
                // ... unless a step follows: then this step is empty.
                qsizetype next = i + 1;
                skip_spaces(s, next);
                if (next < s.size() && s[next] != u',') {
                    error = QStringLiteral("empty key combination");
                    return std::nullopt;
                }
            }
            token = s[i];
            ++i;
        }
        tokens << token;
        skip_spaces(s, i);
        if (i < s.size() && s[i] == u'+') {
            ++i;
            continue;
        }
        return tokens;
    }
}

}  // namespace

std::optional<HotkeyModifier> modifier_for_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("ctrl") || n == QLatin1String("control")) return HOTKEY_CTRL;
    if (n == QLatin1String("alt")) return HOTKEY_ALT;
    if (n == QLatin1String("shift")) return HOTKEY_SHIFT;
    if (n == QLatin1String("meta") || n == QLatin1String("super") || n == QLatin1String("win"))
        return HOTKEY_META;
    return std::nullopt;
}

std::optional<Keysym> keysym_for_key_name(const QString &name) {
    const QString n = name.trimmed().toLower();
    if (n.isEmpty() || modifier_for_name(n)) return std::nullopt;
    if (auto it = named_keys().constFind(n); it != named_keys().cend()) return *it;
    const QList<uint> points = n.toUcs4();
    if (points.size() != 1) return std::nullopt;
    const uint cp = points.front();
    // Latin-1 characters are their own keysyms; the rest of Unicode sits at an
    // offset of 0x01000000.
    if ((cp > 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) return Keysym(cp);
    if (cp > 0xff && cp <= 0x10ffff) return Keysym(0x01000000u | cp);
    return std::nullopt;
}

HotkeySequence parse_hotkey_sequence(const QString &text) {
    HotkeySequence result;
    const QString s = text.toLower();
    auto fail = [&](const QString &message) {
        result.steps.clear();
        result.error = message;
        return result;
    };

    qsizetype i = 0;
    skip_spaces(s, i);
    if (i >= s.size()) return fail(QStringLiteral("empty key sequence"));

    while (true) {
        QString error;
        const auto tokens = read_step_tokens(s, i, error);
        if (!tokens) return fail(error);

        HotkeyStep step;
        bool keypad = false;
        for (qsizetype t = 0; t + 1 < tokens->size(); ++t) {
            const QString &token = tokens->at(t);
            if (token == QLatin1String("num")) {
                keypad = true;
            } else if (const auto mod = modifier_for_name(token)) {
                step.modifiers |= *mod;
            } else if (keysym_for_key_name(token)) {
                return fail(QStringLiteral("'%1' must be the last part of a key combination").arg(token));
            } else {
                return fail(QStringLiteral("unknown modifier '%1'").arg(token));
            }
        }
        const QString &key = tokens->back();
        std::optional<Keysym> keysym = keypad ? keypad_keysym(key) : std::nullopt;
        if (!keysym) keysym = keysym_for_key_name(key);
        if (!keysym) {
            if (modifier_for_name(key)) return fail(QStringLiteral("'%1' is a modifier; a key must follow it").arg(key));
            return fail(QStringLiteral("unknown key '%1'").arg(key));
        }
        step.keysym = *keysym;
        result.steps.push_back(step);

        skip_spaces(s, i);
        if (i >= s.size()) return result;
        if (s[i] != u',') return fail(QStringLiteral("unexpected '%1'").arg(s[i]));
        ++i;
    }
}
