#pragma once

#include <QString>

// Captures what the process writes to standard output (or error) between
// construction and text(), at the file-descriptor level, so lines printed with
// fwrite/printf and by Qt alike are seen. Not for nested use on one stream.
class OutputCapture {
public:
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Stops capturing (if still capturing) and returns everything captured.
    QString text();

private:
    void _restore();

    int _fd;
    int _saved = -1;
    int _file = -1;
    QString _text;
};
