#pragma once

#include <QByteArray>
#include <QPoint>
#include <QStringList>

// Runs xdotool (which sends its keys and clicks through XTest, as a real
// keyboard and mouse would reach the server) with an argument list, no shell.
// Returns an empty text on success, else what went wrong.
QString run_xdotool(const QStringList &arguments);
// The same, as a yes or no.
bool xdotool(const QStringList &arguments);
// Clicks the left mouse button at a global screen position, as a person would.
bool click_at(const QPoint &global_position);

// Points DISPLAY elsewhere (for instance at a server that is not there) for its
// lifetime.
class DisplayOverride {
public:
    explicit DisplayOverride(const char *display) : _saved(qgetenv("DISPLAY")) { qputenv("DISPLAY", display); }
    ~DisplayOverride() { qputenv("DISPLAY", _saved); }
    DisplayOverride(const DisplayOverride &) = delete;
    DisplayOverride &operator=(const DisplayOverride &) = delete;

private:
    QByteArray _saved;
};
