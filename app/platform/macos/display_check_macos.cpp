#include "app/platform/display_check.h"

// A macOS GUI process always has the window server.
QString missing_display_message() { return {}; }
