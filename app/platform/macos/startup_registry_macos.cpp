#include "app/platform/startup_registry.h"

// macOS has no registry, so this facility has no core here; run at login there
// is the launch agent of mac_startup.
void apply_startup_registry_value(bool) {}
