#pragma once

#include <QString>

// config.json as the first run writes it: the eight members at their defaults,
// on one line without a final line break.
inline const QString DEFAULTS_LINE = QStringLiteral(
    R"({"shortcut": "Alt+X", "language": "English", "run_at_startup": false, "pin_on_top": true, )"
    R"("enhance_mode": false, "json_prompt_mode": false, "audio_quality": "Fast", "auto_enter_after_paste": false})");

// That line with `tail` (", \"name\": value" for each extra member) after the
// eight members.
inline QString defaults_line_with(const QString &tail) {
    QString line = DEFAULTS_LINE;
    line.insert(line.size() - 1, tail);
    return line;
}
