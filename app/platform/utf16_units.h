#pragma once

// A code point as UTF-16 code units, without Qt, for the platform cores whose
// systems take text as UTF-16 (Windows, macOS).

#include <array>
#include <cstddef>

struct Utf16Units {
    std::array<char16_t, 2> units{};
    std::size_t count = 0;
};

// One unit for the Basic Multilingual Plane, else the surrogate pair.
inline Utf16Units utf16_units(char32_t code_point) {
    if (code_point < 0x10000) return {{char16_t(code_point), 0}, 1};
    const char32_t offset = code_point - 0x10000;
    return {{char16_t(0xd800 + (offset >> 10)), char16_t(0xdc00 + (offset & 0x3ff))}, 2};
}
