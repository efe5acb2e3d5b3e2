#pragma once

// Run at login on Linux desktops: an XDG autostart entry, a desktop entry file
// in the user's autostart folder that the session starts at login. Standard
// C++ and POSIX calls only.

#include <string>

// $XDG_CONFIG_HOME/autostart/sonavel.desktop. An unset, empty or relative
// XDG_CONFIG_HOME is to be ignored, and ~/.config takes its place. Throws
// std::runtime_error when not even the home folder is known.
std::string autostart_entry_path();

// `argument` as one argument of an Exec line: in double quotes, with ", `, $ and
// \ escaped by a backslash and every % doubled (it would start a field code),
// then with the backslashes doubled once more, as every string value of a
// desktop entry escapes them. Throws std::invalid_argument for a control
// character, which no desktop entry can hold.
std::string desktop_exec_argument(const std::string &argument);

// The entry that starts `program` (an absolute path, UTF-8) at login under the
// name `name`. Throws std::invalid_argument for a program path that the entry
// cannot carry: relative, not UTF-8, or holding a control character.
std::string autostart_entry_text(const std::string &name, const std::string &program);

// Writes `text` to `path` in one step (a temporary file beside it, renamed over
// it), creating missing folders for the user only. Throws std::runtime_error.
void write_autostart_entry(const std::string &path, const std::string &text);

// Removes the entry at `path`; an entry that is not there is no failure.
// Throws std::runtime_error.
void remove_autostart_entry(const std::string &path);

// Whether a program at `program` can stand in an entry's Exec line so that
// the desktops' launchers start it: GLib's (GNOME, and `gio launch`) and
// systemd's autostart generator (every session run by systemd). Neither starts
// a path holding %, a backslash, a quote, $ or a backquote, though the entry
// may be written correctly for them.
bool autostart_can_start(const std::string &program);

// $XDG_DATA_HOME/sonavel/sonavel (~/.local/share when XDG_DATA_HOME is unset,
// empty or relative): where a symbolic link to a program that cannot be named
// in an entry stands in for it. Throws std::runtime_error when not even the
// home folder is known.
std::string autostart_launcher_path();

// Writes the entry at `entry` that starts `program` at login: naming it
// directly when the launchers can start it there, otherwise through a
// symbolic link to it at `launcher`. A link left from an earlier entry goes
// when it is no longer needed. Throws std::invalid_argument for a program path
// that no entry can carry (see autostart_entry_text, and a path neither it nor
// the launcher can stand in for), std::runtime_error when writing fails.
void enable_autostart(const std::string &entry, const std::string &name, const std::string &program,
                      const std::string &launcher);

// Removes the entry and the launcher link, if there are any. Throws
// std::runtime_error.
void disable_autostart(const std::string &entry, const std::string &launcher);
