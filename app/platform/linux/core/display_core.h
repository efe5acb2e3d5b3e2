#pragma once

// Whether the GUI toolkit will find a display, decided before it tries: when
// none of its platforms can start, Qt ends the process with an abort and
// advice to reinstall. Standard C++ and Xlib only.

#include <chrono>
#include <string>
#include <vector>

// How long an X server gets to answer a connection. A live one answers within
// milliseconds, even across a network; one that accepts and then stays silent
// would otherwise hold the start for ever.
inline constexpr std::chrono::milliseconds X_DISPLAY_ANSWER_WAIT{5000};

// Empty when the toolkit can reach a display; otherwise, for the user, what is
// wrong and how to start the program instead. `arguments` is the command line
// (without the program), which the toolkit reads too: "-platform NAME" and
// "-display NAME" win over QT_QPA_PLATFORM and DISPLAY.
std::string display_problem(const std::vector<std::string> &arguments,
                            std::chrono::milliseconds answer_wait = X_DISPLAY_ANSWER_WAIT);
