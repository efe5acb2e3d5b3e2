#pragma once

#include "app/platform/keysyms.h"

#include <QString>

// The keysym a key name of the sender interface stands for ("ctrl" is
// Control_L, "enter" Return, ...); X11 and xkbcommon share the values. Throws
// std::runtime_error for a name without a key.
Keysym keysym_for_sender_name(const QString &name);
