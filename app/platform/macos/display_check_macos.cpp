#include "app/platform/display_check.h"

// A macOS GUI process always has the window server, so this facility has no
// core here.
QString missing_display_message(int, char **) { return {}; }

// Only Linux has more than one window system.
bool choose_toolkit_platform(int, char **) { return false; }
