#pragma once

#include <QString>

// The Windows Run value that starts the program at login. Sets the value to the
// quoted program path when `enabled`, removes it otherwise; throws
// std::runtime_error on failure. Returns at once on systems without a registry.
void apply_startup_registry_value(bool enabled);
