#include "programs.h"

#include <QProcess>

#include <stdexcept>

void run_program(const QString &program, const QStringList &args, const QByteArray &input) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        throw std::runtime_error("cannot start " + program.toStdString() + ": " + process.errorString().toStdString());
    }
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error(program.toStdString() +
                                 " failed: " + process.readAllStandardError().trimmed().toStdString());
    }
}
