#pragma once

#include <QString>

// Empty when the GUI toolkit can reach a display; otherwise a short explanation
// for the user of how to start the program, printed instead of a toolkit crash.
// Takes main()'s command line, which the toolkit reads too ("-platform",
// "-display").
QString missing_display_message(int argc, char **argv);
