#pragma once

#include <QString>

// Diagnostics are single lines on standard output, flushed at once so a log that
// is tailed while the program runs is current. Safe from any thread.
void print_line(const QString &line);
