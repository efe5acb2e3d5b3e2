#include "support/key_chords.h"

#include <xkbcommon/xkbcommon.h>

#include <sstream>

std::optional<std::vector<uint32_t>> keysym_chord(const std::string &chord) {
    std::vector<uint32_t> keysyms;
    std::stringstream parts(chord);
    for (std::string name; std::getline(parts, name, '+');) {
        if (name == "ctrl") name = "Control_L";
        if (name == "alt") name = "Alt_L";
        if (name == "shift") name = "Shift_L";
        const xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
        if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
        keysyms.push_back(keysym);
    }
    return keysyms;
}

std::vector<std::vector<uint32_t>> typed_chords(const std::string &text) {
    std::vector<std::vector<uint32_t>> chords;
    for (const char c : text) chords.push_back({xkb_utf32_to_keysym(uint32_t(uint8_t(c)))});
    return chords;
}
