// The five fields a key chord is given by on a command line: a key code and
// the flags for Ctrl, Alt, Shift and Meta, as "SHORTCUT 57 1 0 0 0" and
// "PASTE 47 1 0 1 0" carry them.
//
// One scanner for every command that takes a chord, so they cannot drift
// apart. It reads the fields the way sscanf's "%u %d %d %d %d %c" does with
// exactly five conversions, but by hand: sscanf wraps a number too large for
// its field (4294967297 becomes 1) where a command line must be refused.
#pragma once

#include <cstdint>

struct key_chord {
    std::uint16_t key;  // 0..KEY_MAX; what a command accepts of that is its own
    bool ctrl;
    bool alt;
    bool shift;
    bool meta;
};

// Scans `fields`, the text after the command's word, into `chord`: a key code
// 0..KEY_MAX and four flags 0 or 1, each a decimal number with optional white
// space before it and an optional sign ("-0" is 0), then nothing but white
// space. False, with `chord` unspecified, for anything else.
bool scan_key_chord(const char *fields, key_chord &chord);
