#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs a program with an argument list (no shell), feeding `input` to it, and
// waits up to a minute for it to end. Throws std::runtime_error when it cannot
// start, or does not end well, with what it wrote on standard error.
void run_program(const QString &program, const QStringList &args, const QByteArray &input = {});
