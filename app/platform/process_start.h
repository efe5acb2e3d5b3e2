#pragma once

#include <QtGlobal>

#include <optional>

// When this process was started, in milliseconds on a clock that every process
// of this machine shares (since boot on Linux, the system time elsewhere), or
// no value when the system does not say. Two processes started one after the
// other get stamps in that order, however long each then takes to load: the
// system notes the moment it creates the process. Linux counts in its clock
// ticks (10 ms), so two starts within one tick get the same stamp.
std::optional<qint64> process_start_stamp_ms();
