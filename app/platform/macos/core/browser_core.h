#pragma once

// Opening addresses on macOS through Launch Services, which hands an address to
// the application registered for its scheme.

#include <string>

// Opens `address` (UTF-8) with the handler of its scheme, without a process
// or a shell in between. False when it is not an address CoreFoundation can
// read, or when Launch Services reports failure.
bool open_with_launch_services(const std::string &address);
