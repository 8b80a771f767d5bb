// Finding the keyboards to watch, and asking them which keys are down.
//
// A rescan throws the whole set away and builds it again from /dev/input
// rather than tracking devices one by one: plugging is rare, a full rescan
// is cheap, and it cannot drift from what the directory holds.
#pragma once

#include <cstdint>

// Rebuilds the monitored set. With `announce`, emits "EVENT CAPTURE READY"
// or "EVENT CAPTURE UNAVAILABLE" when capture_available changes.
void rescan_keyboards(bool announce);

// Writes the modifier keys down on at least one monitored keyboard into
// `codes`, in the order of modifier_keys; returns how many (0 to 8).
unsigned held_modifiers(std::uint16_t (&codes)[8]);

// Rebuilds key_down from what the monitored keyboards report, after the
// kernel dropped events on one of them. Ends an active shortcut whose key is
// no longer down and returns "EVENT SHORTCUT UP" for the caller to emit;
// never starts one (null otherwise).
const char *resync_key_state();
