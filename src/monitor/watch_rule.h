// Which devices the helper watches, and what it takes from each.
//
// Every physical keyboard is watched; and, while a shortcut is configured,
// every other input device whose keys include the shortcut's key (a mouse's
// side button, a foot pedal, a headset's microphone button), the helper's own
// keyboard never. The rule is asked in two places with the same facts: of
// sysfs before a node is opened (so a device it leaves out is never opened
// and closed), and of the opened node, which decides. Writing the test twice
// would let one place drift from the other unnoticed.
//
// Of a keyboard everything that is a key counts; of any other device only the
// configured shortcuts' keys. The same answer sets the kernel's event mask of its reading
// descriptor, drops in software what gets through anyway (a kernel without
// EVIOCSMASK, events queued before the key changed), and filters the device's
// key state, so the rest of what such a device reports never reaches the
// matcher or key_down. Modifiers therefore come from keyboards alone.
#pragma once

#include <linux/input.h>

#include <cstdint>

#include "monitor/input_state.h"

// What is known of a device, from sysfs or from its node.
struct device_facts {
    bool name_known;
    char name[device_path_size];
    bool types_known;
    std::uint64_t types;  // bit EV_KEY and so on
    bool keys_known;
    key_bits keys;
};

// What the rule depends on besides the device: the keys of the configured
// shortcuts, whichever of them each belongs to.
struct watch_rule {
    key_bits shortcut_keys;
};

// The rule of the configuration in input_state, and the one it would follow
// with `setting` applied. Caller holds state_lock.
watch_rule current_watch_rule();
watch_rule watch_rule_with(const shortcut_setting &setting);
bool same_watch_rule(const watch_rule &a, const watch_rule &b);

enum class watch_verdict {
    left_out,
    undecided,  // the facts known do not tell yet
    keyboard,
    shortcut_device,
};

// The rule: not the helper's own keyboard (a name that is not known does not
// count against a device), EV_KEY among its event types, and A and Z among
// its keys (a keyboard), or else a shortcut's key (a shortcut device).
watch_verdict judge_device(const device_facts &facts, const watch_rule &rule);

// Whether a watched device stays watched under `rule`: a keyboard always,
// another device while it can report a shortcut's key.
bool stays_watched(const keyboard_entry &device, const watch_rule &rule);

// The key codes whose events and state count from a device of `kind`: all of
// a keyboard's, only the shortcuts' keys of another device (none without a
// shortcut).
key_bits keys_taken(watch_kind kind, const watch_rule &rule);

// Whether an event read from a device of `kind` goes on to the matcher: sync
// reports (SYN_DROPPED among them) always, key events as keys_taken says,
// nothing else of a shortcut device.
bool event_taken(watch_kind kind, const watch_rule &rule, const input_event &event);

// Whether `shortcut` can be seen (its capture): a watched device can report
// its key; for the unnamed shortcut while it is not configured, a keyboard is
// watched.
bool shortcut_visible(const keyboard_entry *devices, unsigned count,
                      const shortcut_entry &shortcut);
