#include "app/platform/display_check.h"

// A Windows process always has a desktop to draw on.
QString missing_display_message() { return {}; }
