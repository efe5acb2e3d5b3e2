#pragma once

// The frontmost application, and making another one frontmost again.

// The process id of the frontmost application when it is not this process,
// or 0.
int foreign_frontmost_application();

// Activates the application with process id `pid` again. False when it has
// quit or refused.
bool activate_application(int pid);
