#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A person's keys as keysyms, for the tools and helpers that press them on a
// compositor: each chord's keys are pressed in order and let go in reverse.

// "ctrl+a" → {Control_L, a}: XKB keysym names joined by "+", with ctrl, alt
// and shift for the left modifiers; no value when a name is no keysym.
std::optional<std::vector<uint32_t>> keysym_chord(const std::string &chord);
// Each character of `text` (Latin-1) as a chord of its own key.
std::vector<std::vector<uint32_t>> typed_chords(const std::string &text);
