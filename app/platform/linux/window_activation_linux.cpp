#include "app/platform/window_activation.h"

// On X11 Qt's WindowDoesNotAcceptFocus flag sets the window's input hint to
// "no focus", which window managers honour on click; nothing more is needed,
// so this facility has no core on Linux.
void keep_from_activating(QWidget *) {}
