#include "app/platform/session_clipboard.h"

// Windows has one clipboard, which Qt sets.
bool set_session_clipboard(const QString &) { return true; }
