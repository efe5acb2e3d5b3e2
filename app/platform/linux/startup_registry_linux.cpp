#include "app/platform/startup_registry.h"

// Linux desktops have no registry; autostart entries are not part of this program.
void apply_startup_registry_value(bool) {}
