#pragma once

#include <QString>
#include <QStringList>

// Sends standard output (where the program's diagnostic lines go) to a temporary
// file until finish() or destruction, then hands back what was written. Finish
// before asserting: QtTest reports failures on standard output too.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout &) = delete;
    CapturedStdout &operator=(const CapturedStdout &) = delete;

    // What was written so far, without ending the capture.
    QString peek() const;
    // Ends the capture and returns the lines written (without line ends).
    QStringList finish();
    // Ends the capture and returns everything written, exactly.
    QString text();

private:
    void restore();
    int _saved_fd = -1;
    QString _path;
};
