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
