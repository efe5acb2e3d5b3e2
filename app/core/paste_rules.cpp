#include "app/core/paste_rules.h"

#include <QJsonArray>
#include <QJsonObject>

#include <vector>

namespace {

const QStringList RULE_MODES = {QStringLiteral("plain"), QStringLiteral("enhanced"), QStringLiteral("json")};

PasteRule builtin(const char *match, PasteMethod method) {
    PasteRule rule;
    rule.match = QString::fromLatin1(match);
    rule.method = method;
    return rule;
}

// The text of a JSON value for a problem line, cut short: a rule may be huge.
QString shown(const QString &text) {
    constexpr int LIMIT = 40;
    return text.size() <= LIMIT ? text : text.left(LIMIT) + QStringLiteral("...");
}

}  // namespace

const QList<PasteRule> &builtin_paste_rules() {
    // Each terminal by its X11 class or instance and, where it differs, its
    // Wayland app_id, as the terminals give them here.
    static const QList<PasteRule> rules = {
        builtin("gnome-terminal*", PasteMethod::CtrlShiftV),  // instance gnome-terminal-server
        builtin("org.gnome.Terminal", PasteMethod::CtrlShiftV),
        builtin("konsole", PasteMethod::CtrlShiftV),
        builtin("org.kde.konsole", PasteMethod::CtrlShiftV),
        builtin("kitty", PasteMethod::CtrlShiftV),
        builtin("alacritty", PasteMethod::CtrlShiftV),
        builtin("foot", PasteMethod::CtrlShiftV),
        builtin("footclient", PasteMethod::CtrlShiftV),
        builtin("xfce4-terminal", PasteMethod::CtrlShiftV),
        builtin("tilix", PasteMethod::CtrlShiftV),
        builtin("com.gexperts.Tilix", PasteMethod::CtrlShiftV),
        builtin("terminator", PasteMethod::CtrlShiftV),
        builtin("org.wezfurlong.wezterm", PasteMethod::CtrlShiftV),
        builtin("st-256color", PasteMethod::CtrlShiftV),
        builtin("st", PasteMethod::CtrlShiftV),
        builtin("xterm", PasteMethod::ShiftInsert),
        builtin("urxvt", PasteMethod::ShiftInsert),
        builtin("rxvt*", PasteMethod::ShiftInsert),
    };
    return rules;
}

bool paste_pattern_matches(const QString &pattern, const QString &name) {
    // The classic backtracking-free glob walk: on a mismatch only the last
    // `*` is retried, one character further, so no input makes it go
    // exponential (a pattern of many `*` is as cheap as one).
    qsizetype p = 0, n = 0;
    qsizetype star = -1, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern.at(p).toCaseFolded() == name.at(n).toCaseFolded()) {
            ++p;
            ++n;
        } else if (star >= 0) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) ++p;
    return p == pattern.size();
}

QString paste_pattern_problem(const QString &pattern) {
    if (pattern.isEmpty()) return QStringLiteral("the pattern is empty");
    if (pattern.size() > PASTE_RULE_PATTERN_LIMIT) {
        return QStringLiteral("the pattern is longer than %1 characters").arg(PASTE_RULE_PATTERN_LIMIT);
    }
    // Application names are single words: white space or a control character
    // is a mistake (a pasted line, a stray tab) that would never match.
    for (const QChar c : pattern) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            return QStringLiteral("the pattern holds a space or a control character");
        }
    }
    return QString();
}

std::optional<PasteRule> paste_rule_for(const PasteRules &rules, const QStringList &names) {
    const auto matches = [&names](const PasteRule &rule) {
        for (const QString &name : names) {
            if (!name.isEmpty() && paste_pattern_matches(rule.match, name)) return true;
        }
        return false;
    };
    for (const PasteRule &rule : rules.own) {
        if (matches(rule)) return rule;
    }
    for (const PasteRule &rule : builtin_paste_rules()) {
        if (rules.builtins_off.contains(rule.match, Qt::CaseInsensitive)) continue;
        if (matches(rule)) return rule;
    }
    return std::nullopt;
}

QString paste_method_name(PasteMethod method) {
    switch (method) {
        case PasteMethod::CtrlV:
            return QStringLiteral("ctrl+v");
        case PasteMethod::CtrlShiftV:
            return QStringLiteral("ctrl+shift+v");
        case PasteMethod::ShiftInsert:
            return QStringLiteral("shift+insert");
        case PasteMethod::Type:
            return QStringLiteral("type");
    }
    return QString();
}

std::optional<PasteMethod> paste_method_from_name(const QString &name) {
    for (PasteMethod method : {PasteMethod::CtrlV, PasteMethod::CtrlShiftV, PasteMethod::ShiftInsert, PasteMethod::Type}) {
        if (paste_method_name(method) == name) return method;
    }
    return std::nullopt;
}

QString enter_choice_name(EnterChoice choice) {
    switch (choice) {
        case EnterChoice::Default:
            return QStringLiteral("default");
        case EnterChoice::On:
            return QStringLiteral("on");
        case EnterChoice::Off:
            return QStringLiteral("off");
    }
    return QString();
}

std::optional<EnterChoice> enter_choice_from_name(const QString &name) {
    for (EnterChoice choice : {EnterChoice::Default, EnterChoice::On, EnterChoice::Off}) {
        if (enter_choice_name(choice) == name) return choice;
    }
    return std::nullopt;
}

QString rule_mode_name(const QString &mode) { return mode.isEmpty() ? QStringLiteral("default") : mode; }

PasteRules paste_rules_from_json(const QJsonValue &value, QStringList *problems) {
    PasteRules rules;
    const auto problem = [problems](const QString &line) {
        if (problems) problems->append(line);
    };
    if (value.isUndefined() || value.isNull()) return rules;
    if (!value.isArray()) {
        problem(QStringLiteral("paste_rules ignored: not a list of rules"));
        return rules;
    }
    const QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("paste rule %1 ignored: ").arg(i + 1);
        if (!array.at(i).isObject()) {
            problem(where + QStringLiteral("not an object"));
            continue;
        }
        const QJsonObject o = array.at(i).toObject();
        if (!o.value(QStringLiteral("match")).isString()) {
            problem(where + QStringLiteral("no pattern in \"match\""));
            continue;
        }
        const QString match = o.value(QStringLiteral("match")).toString();
        if (const QString why = paste_pattern_problem(match); !why.isEmpty()) {
            problem(where + why);
            continue;
        }
        // Any value other than a string stands for a name no rule knows.
        const auto text = [&o](const char *key) {
            const QJsonValue v = o.value(QLatin1String(key));
            if (v.isUndefined()) return QStringLiteral("default");
            return v.isString() ? v.toString() : QStringLiteral("(not a name)");
        };
        if (o.contains(QStringLiteral("builtin"))) {
            if (text("builtin") != QLatin1String("off")) {
                problem(where + QStringLiteral("\"builtin\" can only be \"off\""));
                continue;
            }
            if (!rules.builtins_off.contains(match, Qt::CaseInsensitive)) rules.builtins_off << match;
            continue;
        }
        PasteRule rule;
        rule.match = match;
        const QString method = text("method");
        if (method != QLatin1String("default")) {
            const auto known = paste_method_from_name(method);
            if (!known) {
                problem(where + QStringLiteral("unknown method \"%1\"").arg(shown(method)));
                continue;
            }
            rule.method = *known;
        }
        const auto enter = enter_choice_from_name(text("enter"));
        if (!enter) {
            problem(where + QStringLiteral("unknown Enter choice \"%1\"").arg(shown(text("enter"))));
            continue;
        }
        rule.enter = *enter;
        const QString mode = text("mode");
        if (mode != QLatin1String("default") && !RULE_MODES.contains(mode)) {
            problem(where + QStringLiteral("unknown mode \"%1\"").arg(shown(mode)));
            continue;
        }
        rule.mode = mode == QLatin1String("default") ? QString() : mode;
        rules.own << rule;
    }
    return rules;
}
