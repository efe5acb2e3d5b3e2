#include "app/platform/focused_application.h"

// Not asked here yet: every application gets the default paste.
FocusedApplication focused_application() { return FocusedApplication(); }
