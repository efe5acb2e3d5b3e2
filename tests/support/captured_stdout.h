#pragma once

#include <QString>
#include <QStringList>

// Sends standard output (where the program's diagnostic lines go), or standard
// error with `fd` 2, to a temporary file until finish() or destruction, then
// hands back what was written. Finish before asserting: QtTest reports failures
// on standard output too.
class CapturedOutput {
public:
    explicit CapturedOutput(int fd = 1);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // What was written so far, without ending the capture.
    QString peek() const;
    // Ends the capture and returns the lines written (without line ends).
    QStringList finish();
    // Ends the capture and returns everything written, exactly.
    QString text();

private:
    void restore();
    int _fd;
    int _saved_fd = -1;
    QString _path;
};

using CapturedStdout = CapturedOutput;
