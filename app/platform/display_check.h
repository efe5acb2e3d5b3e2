#pragma once

#include <QString>

// Empty when the GUI toolkit can reach a display; otherwise a short explanation
// for the user of how to start the program, printed instead of a toolkit crash.
// Takes main()'s command line, which the toolkit reads too ("-platform",
// "-display").
QString missing_display_message(int argc, char **argv);

// On a Wayland desktop the toolkit is pointed at XWayland (its X11 platform)
// unless the user chose a platform: Qt 6.4 as a native Wayland client can
// neither keep the pill on top, nor place it, nor keep it from taking the
// focus. Call before the application object exists; true when it chose, and
// the choice (QT_QPA_PLATFORM) should be taken back once the application object
// has read it, so the programs we start choose for themselves. Elsewhere it
// does nothing.
bool choose_toolkit_platform(int argc, char **argv);
