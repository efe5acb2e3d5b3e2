#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// How a transcript is pasted into one application, by the application's name:
// terminals take Ctrl+Shift+V (Ctrl+V there sends a literal ^V to the shell),
// xterm and urxvt paste the PRIMARY selection with Shift+Insert. A pure table:
// names in, the paste method, the Enter and the output mode out.

enum class PasteMethod { CtrlV, CtrlShiftV, ShiftInsert, Type };

// Whether an Enter follows the paste: as the general setting says, or always,
// or never.
enum class EnterChoice { Default, On, Off };

struct PasteRule {
    // Matched against each of the application's names (the X11 class and
    // instance, the Wayland app_id) without regard to case; `*` stands for any
    // run of characters, everything else for itself.
    QString match;
    PasteMethod method = PasteMethod::CtrlV;
    EnterChoice enter = EnterChoice::Default;
    // "plain", "enhanced" or "json"; empty, as the general settings say.
    QString mode;

    bool operator==(const PasteRule &other) const {
        return match == other.match && method == other.method && enter == other.enter && mode == other.mode;
    }
};

// The rules a user has: their own, tried first, and the patterns of the
// built-in rules they turned off.
struct PasteRules {
    QList<PasteRule> own;
    QStringList builtins_off;

    bool empty() const { return own.isEmpty() && builtins_off.isEmpty(); }
    bool operator==(const PasteRules &other) const {
        return own == other.own && builtins_off == other.builtins_off;
    }
};

// The rules that come with the program: the terminals, by the names they give
// their windows on X11 and Wayland.
const QList<PasteRule> &builtin_paste_rules();

// A pattern longer than this names no application; it is refused.
constexpr int PASTE_RULE_PATTERN_LIMIT = 256;

// Whether `name` matches `pattern` (case-insensitive, `*` wildcards), in time
// proportional to the product of their lengths at worst.
bool paste_pattern_matches(const QString &pattern, const QString &name);
// Why `pattern` cannot be a rule's pattern, or empty when it can be.
QString paste_pattern_problem(const QString &pattern);

// The first rule, the user's own before the built-in ones still on, that
// matches one of `names`; none for no names (an application nobody could name).
std::optional<PasteRule> paste_rule_for(const PasteRules &rules, const QStringList &names);

// The names the config file uses for the methods, the Enter choices and the modes.
QString paste_method_name(PasteMethod method);
std::optional<PasteMethod> paste_method_from_name(const QString &name);
QString enter_choice_name(EnterChoice choice);
std::optional<EnterChoice> enter_choice_from_name(const QString &name);
// "default" for an empty mode.
QString rule_mode_name(const QString &mode);

// Reads the `paste_rules` member of config.json. A rule that cannot be used
// (no pattern, a bad one, an unknown method, Enter or mode) is left out and
// said in `problems`, one line each; the other rules are kept. Members other
// than those known are ignored.
PasteRules paste_rules_from_json(const QJsonValue &value, QStringList *problems);
