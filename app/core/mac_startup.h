#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Run at login on macOS: a per-user launch agent, a property list in the user's
// LaunchAgents folder loaded with launchctl. The two public operations return
// false at once on every other system, and print nothing anywhere.

inline const QString LABEL = QStringLiteral("com.harrowdell.sonavel");
const QString &LAUNCH_AGENTS_DIR();  // ~/Library/LaunchAgents of the home at first use
const QString &PLIST_PATH();         // LAUNCH_AGENTS_DIR/com.harrowdell.sonavel.plist

// Writes the agent and loads it. True when the property list exists afterwards.
bool enable_run_at_login();
// Unloads the agent and deletes its file. True when the file is gone afterwards.
bool disable_run_at_login();

bool _is_macos();

// The running executable when something exists at its path, else the absolute
// form of the first command-line argument, else empty text.
QString _current_executable_path();

// The agent's property list in the standard XML form (sorted keys, tab
// indentation, final line break). Should that writer refuse the values (it
// refuses control characters, which XML cannot hold), the plain thirteen-line
// form is built instead.
QString _to_plist(const QString &label, const QStringList &program_arguments);
// The standard writer alone; throws std::invalid_argument for a text holding a
// control character other than tab, line feed and carriage return.
QString _to_plist_standard(const QString &label, const QStringList &program_arguments);
// The plain form alone: one line per element, two-blank indentation, only
// "&", "<" and ">" escaped, no final line break.
QString _to_plist_fallback(const QString &label, const QStringList &program_arguments);

// Writes the agent's property list for `program_arguments` to `path` as UTF-8,
// replacing an existing file. Throws std::runtime_error when it cannot.
void _write_plist(const QString &path, const QStringList &program_arguments);

// Runs launchctl with `arguments` (never through a shell), its output going to
// ours, and waits for it to end; its exit status is not looked at. Throws
// std::runtime_error when the tool cannot be run.
void _run_launchctl(const QStringList &arguments);
using LaunchctlRunner = std::function<void(const QStringList &arguments)>;

// The work of enable_run_at_login/disable_run_at_login for a given file, program
// and launchctl, on any system, so it can be exercised away from macOS.
bool _enable_launch_agent(const QString &plist_path, const QString &program_path, const LaunchctlRunner &launchctl);
bool _disable_launch_agent(const QString &plist_path, const LaunchctlRunner &launchctl);
