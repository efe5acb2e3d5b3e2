#include "support/full_disk.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FullDisk::FullDisk(const QString &folder, int seconds) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 s = now; s < now + seconds; ++s) {
        _paths << QDir(folder).filePath(QStringLiteral("rec_%1.wav").arg(s));
    }
    fill();
}

void FullDisk::fill() {
    _ok = QFileInfo::exists(QStringLiteral("/dev/full"));
    for (const QString &path : _paths) {
        if (!QFileInfo(path).isSymLink()) _ok = QFile::link(QStringLiteral("/dev/full"), path) && _ok;
    }
}

FullDisk::~FullDisk() { make_room(); }

QStringList FullDisk::links() const {
    QStringList present;
    for (const QString &path : _paths) {
        if (QFileInfo(path).isSymLink()) present << path;
    }
    return present;
}

void FullDisk::make_room() {
    for (const QString &path : links()) QFile::remove(path);
}
