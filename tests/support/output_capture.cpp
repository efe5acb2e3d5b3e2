#include "support/output_capture.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

OutputCapture::OutputCapture(int fd) : _fd(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/sonavel-capture-XXXXXX";
    _file = mkstemp(path);
    unlink(path);
    _saved = dup(_fd);
    dup2(_file, _fd);
}

OutputCapture::~OutputCapture() { _restore(); }

void OutputCapture::_restore() {
    if (_saved < 0) return;
    std::fflush(nullptr);
    dup2(_saved, _fd);
    close(_saved);
    _saved = -1;
    QByteArray bytes;
    lseek(_file, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(_file, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    close(_file);
    _file = -1;
    _text = QString::fromUtf8(bytes);
}

QString OutputCapture::text() {
    _restore();
    return _text;
}
