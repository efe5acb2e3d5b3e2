// The process's start time as the kernel keeps it: field 22 of /proc/self/stat,
// in clock ticks since boot.

#include "app/platform/process_start.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

std::optional<qint64> process_start_stamp_ms() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    // The program's name (field 2) is in parentheses and may hold spaces and
    // parentheses itself: the fields are counted from its last closing one.
    const qsizetype name_end = text.lastIndexOf(')');
    if (name_end < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(name_end + 1).simplified().split(' ');
    constexpr int START_TIME = 22 - 3;  // the list begins with field 3
    if (fields.size() <= START_TIME) return std::nullopt;
    bool ok = false;
    const qint64 ticks = fields.at(START_TIME).toLongLong(&ok);
    const long per_second = sysconf(_SC_CLK_TCK);
    if (!ok || per_second <= 0) return std::nullopt;
    return ticks * 1000 / per_second;
}
