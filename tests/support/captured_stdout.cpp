#include "captured_stdout.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The C stream writing to `fd`, so its buffer can be emptied before the switch.
void flush_stream_of(int fd) { std::fflush(fd == STDERR_FILENO ? stderr : stdout); }

}  // namespace

CapturedOutput::CapturedOutput(int fd) : _fd(fd) {
    _path = QDir::temp().filePath(QStringLiteral("sonavel-output-%1.txt").arg(QUuid::createUuid().toString(QUuid::Id128)));
    flush_stream_of(_fd);
    const int file = ::open(QFile::encodeName(_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) throw std::runtime_error("cannot create " + _path.toStdString());
    _saved_fd = ::dup(_fd);
    ::dup2(file, _fd);
    ::close(file);
}

CapturedOutput::~CapturedOutput() {
    restore();
    QFile::remove(_path);
}

void CapturedOutput::restore() {
    if (_saved_fd < 0) return;
    flush_stream_of(_fd);
    ::dup2(_saved_fd, _fd);
    ::close(_saved_fd);
    _saved_fd = -1;
}

QString CapturedOutput::peek() const {
    flush_stream_of(_fd);
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QStringList CapturedOutput::finish() {
    restore();
    QString text = peek();
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString CapturedOutput::text() {
    restore();
    return peek();
}
