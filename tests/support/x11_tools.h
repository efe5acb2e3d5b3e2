#pragma once

#include <QPoint>
#include <QStringList>

// Runs xdotool with an argument list (no shell) and waits for it; true when it
// exited with status 0.
bool xdotool(const QStringList &arguments);
// Clicks the left mouse button at a global screen position through the X server,
// as a person would.
bool click_at(const QPoint &global_position);
