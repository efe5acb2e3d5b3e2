#pragma once

#include <X11/Xlib.h>

// XOpenDisplay for the display `name` (null: the default display), tried a few times over ~0.2 s before
// giving up: an X server that is busy accepting other clients now and then
// refuses a connection at once (EAGAIN, ECONNRESET), and one refusal must not
// decide for the whole run that there is no X at all. Null when every try
// failed.
Display *open_x_display(const char *name = nullptr);
