#pragma once

#include <QString>

// Run at login on macOS: a per-user launch agent loaded with launchctl. Both
// operations return false at once on every other system.
bool enable_run_at_login();
bool disable_run_at_login();
bool _is_macos();
