#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// Serves `content` to whoever opens the FIFO at `path` for reading, so that a
// load that does open it comes back (with content that shows) instead of
// waiting forever.
class FifoWriter {
public:
    FifoWriter(const QString &path, const QByteArray &content)
        : _thread([this, path = QFile::encodeName(path), content] {
              while (!_stop) {
                  // Without a reader, a non-blocking open fails at once.
                  const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      _served = ::write(fd, content.constData(), size_t(content.size())) == content.size();
                      ::close(fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~FifoWriter() { stop(); }
    // Stops serving; whether anybody read the content.
    bool stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        return _served;
    }

private:
    std::atomic<bool> _stop{false};
    std::atomic<bool> _served{false};
    std::thread _thread;
};

// Holds the FIFO at `path` open for reading, without waiting for a writer, and
// collects whatever is written into it: a writer that opens it then does not
// wait either, so a write that should never have happened shows instead of
// hanging the test.
class FifoReader {
public:
    explicit FifoReader(const QString &path)
        : _fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~FifoReader() {
        if (_fd >= 0) ::close(_fd);
    }
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    bool ok() const { return _fd >= 0; }
    // What has been written so far.
    QByteArray received() {
        char buffer[4096];
        ssize_t count = 0;
        while (_fd >= 0 && (count = ::read(_fd, buffer, sizeof buffer)) > 0) _received.append(buffer, count);
        return _received;
    }

private:
    int _fd;
    QByteArray _received;
};
