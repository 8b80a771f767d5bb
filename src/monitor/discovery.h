// Finding the devices to watch (the keyboards, and the devices that can
// report a shortcut's key: monitor/watch_rule.h), and asking them which
// keys are down.
//
// A rescan brings the monitored set in line with /dev/input by what changed
// rather than building it again: a keyboard whose node is still the same
// device keeps its descriptors, so the events queued on them and its keys in
// key_down survive any plug, unplug or attribute change elsewhere, and only
// new nodes are opened and only gone or changed ones closed. Building the set
// afresh was simpler, but every change then forgot the held keys and the
// shortcut, and closed two descriptors per keyboard, each close waiting in
// the kernel for an RCU grace period. The rescan works out what changed
// without state_lock, takes it only to change the table and key_down, and
// closes what left after releasing it, so neither a PASTE nor a key event
// waits behind a close.
#pragma once

#include <cstdint>

#include "monitor/evdev_device.h"
#include "monitor/input_state.h"
#include "monitor/shortcut.h"

// Watched descriptors that reported an error in the monitor's last poll:
// the rescan lets them go even when their node still looks the same.
struct failed_keyboards {
    int fds[max_keyboards];
    unsigned count;
};

// Brings the watched set in line with the directory: keeps the devices that
// are still there (unless they failed), fills the free places in directory
// order with what the rule watches, and lets the rest go. Keys already down
// on a keyboard that joins enter key_down; when a keyboard left, key_down is
// asked anew of those that stay, and each active shortcut whose key is down
// on none of them ends with its "EVENT SHORTCUT UP" (a rescan never starts
// one). With `announce`, also emits "EVENT CAPTURE READY" or
// "EVENT CAPTURE UNAVAILABLE" (with a named shortcut's name) for each
// shortcut whose capture_available changes. Only one thread rescans: the
// start-up scan comes before the monitor thread, which alone rescans from
// then on.
void rescan_keyboards(bool announce, const failed_keyboards *failed = nullptr);

// Applies `setting` (a SHORTCUT's configuration, which shortcut_refusal let
// through) together with the set of devices it calls for: a rescan under the
// rule of the new configuration, which lets go the devices watched only for
// keys no shortcut has any more, opens those that can report a new one, sets
// the new keys' mask on those kept for them, and asks key_down anew of them
// all. The configuration ends its shortcut without an UP, and the reply to
// SHORTCUT tells its capture: the lines emitted are those of the other
// shortcuts (an UP, a capture event). Returns the configured shortcut's
// capture_available. Only for the thread that rescans.
bool change_watched_devices(const shortcut_setting &setting);

// Writes the modifier keys down on at least one monitored keyboard into
// `codes`, in the order of modifier_keys; returns how many (0 to 8).
unsigned held_modifiers(std::uint16_t (&codes)[8]);

// Rebuilds key_down from what the monitored keyboards report, after the
// kernel dropped events on one of them. Ends each active shortcut whose key
// is no longer down and adds its "EVENT SHORTCUT UP" for the caller to emit;
// never starts one.
void resync_key_state(shortcut_lines &lines);

// Takes the keys down in `keys` into key_down: in place of what it held
// (`replace`), or besides it. Ends each active shortcut whose key is then up
// and adds its "EVENT SHORTCUT UP"; never starts one. Caller holds
// state_lock.
void take_key_state(const key_bits &keys, bool replace, shortcut_lines &lines);
