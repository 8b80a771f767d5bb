// The named shortcuts the benchmarks configure beside the unnamed Ctrl+Space:
// eight, the most the helper takes. Each shares its key with what a road
// types, so that the matcher gets as far as the modifiers for it rather than
// passing it over at the key: four on Space with other modifiers than Ctrl
// alone (the shortcut roads press Space with Ctrl held), four on Q, W, E and
// R with Ctrl and Alt (ordinary typing presses and releases Q to P). None
// fires on either road, so every line is the unnamed shortcut's.
#pragma once

#include <string>

struct named_shortcut {
    const char *name;
    const char *chord;  // key, Ctrl, Alt, Shift, Meta
};

inline constexpr named_shortcut named_shortcuts[] = {
    {"space-alt", "57 0 1 0 0"},        {"space-shift", "57 0 0 1 0"}, {"space-meta", "57 0 0 0 1"},
    {"space-ctrl-shift", "57 1 0 1 0"}, {"ctrl-alt-q", "16 1 1 0 0"},  {"ctrl-alt-w", "17 1 1 0 0"},
    {"ctrl-alt-e", "18 1 1 0 0"},       {"ctrl-alt-r", "19 1 1 0 0"},
};

// "SHORTCUT NAME k c a s m", or "SHORTCUT NAME OFF".
inline std::string named_command(const named_shortcut &shortcut, bool on) {
    return std::string("SHORTCUT ") + shortcut.name + " " + (on ? shortcut.chord : "OFF");
}
