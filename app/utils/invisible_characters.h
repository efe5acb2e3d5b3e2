#pragma once

#include <QChar>
#include <QString>

// Characters that are not shown as themselves: control characters (line
// breaks, tabs, ESC...), the line and paragraph separators, and the format
// characters that take no room yet change how the text around them reads
// (the bidirectional overrides and isolates, zero-width spaces, the byte order
// mark, the invisible tag letters). The two joiners are not among them: a
// family emoji and the words of many scripts are written with them.
bool is_invisible_control(char32_t code_point);

// `text` with each run of one invisible control replaced by `replacement`,
// whole code points at a time; a Windows line end ("\r\n") is one break.
QString replace_invisible_controls(const QString &text, QChar replacement);
