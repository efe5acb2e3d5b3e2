#pragma once

#include <QStringList>

// `command` split into words by GLib's g_shell_parse_argv, as gsd-media-keys
// splits a custom shortcut's command; for a line it cannot split, one word
// saying why.
QStringList shell_words(const QString &command);
