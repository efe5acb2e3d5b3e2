#include "support/full_disk.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

#include <sys/resource.h>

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

FileSizeLimit::FileSizeLimit(qint64 bytes) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    _soft_before = limit.rlim_cur;
    // Past the limit the kernel also sends SIGXFSZ, which would end the test;
    // ignored, the write fails with EFBIG instead.
    _signal_before = ::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = rlim_t(bytes);
    _ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    _held = true;
}

FileSizeLimit::~FileSizeLimit() { make_room(); }

void FileSizeLimit::make_room() {
    if (!_held) return;
    _held = false;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(_soft_before);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, _signal_before);
}
