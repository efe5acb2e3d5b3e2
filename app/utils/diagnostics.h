#pragma once

#include <QString>

#include <exception>

// Diagnostics are single lines on standard output, flushed at once so a log that
// is tailed while the program runs is current. Safe from any thread.
void print_line(const QString &line);

// The message of a caught exception, for such lines; "unknown error" for
// anything that is not a std::exception.
QString exception_text(const std::exception &e);
QString exception_text(const std::exception_ptr &failure);

// The start of a text for a diagnostic line: its first `count` characters,
// counted in code points so a surrogate pair is never split, and "..." when
// there are more.
QString text_preview(const QString &text, qsizetype count);
// Where the first `count` code points of `text` end, in UTF-16 units: a
// surrogate pair is never split.
qsizetype code_point_prefix_end(const QString &text, qsizetype count);

// With SONAVEL_STARTUP_TIMES set, a line "startup-mark NAME NS" on standard
// error, NS the monotonic clock in nanoseconds (std::chrono::steady_clock),
// so a harness that started the process can tell where its start-up time goes.
// Nothing otherwise.
void startup_mark(const char *name);
