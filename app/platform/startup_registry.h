#pragma once

#include <QString>

// What starts the program at login, where the settings store applies it: the
// Windows Run value (the quoted program path), or on Linux an XDG autostart
// entry. Written when `enabled`, removed otherwise (removing what is not there
// is no failure); throws std::runtime_error on failure. Returns at once on
// systems that do it another way (macOS, see mac_startup.h).
void apply_startup_registry_value(bool enabled);
