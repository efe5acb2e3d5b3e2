#include "captured_stdout.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

CapturedStdout::CapturedStdout() {
    _path = QDir::temp().filePath(QStringLiteral("sonavel-stdout-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128)));
    std::fflush(stdout);
    const int fd = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + _path.toStdString());
    _saved_fd = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

CapturedStdout::~CapturedStdout() {
    restore();
    QFile::remove(_path);
}

void CapturedStdout::restore() {
    if (_saved_fd < 0) return;
    std::fflush(stdout);
    ::dup2(_saved_fd, STDOUT_FILENO);
    ::close(_saved_fd);
    _saved_fd = -1;
}

QString CapturedStdout::peek() const {
    std::fflush(stdout);
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QStringList CapturedStdout::finish() {
    restore();
    QString text = peek();
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString CapturedStdout::text() {
    restore();
    return peek();
}
