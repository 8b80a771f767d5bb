// The one global shortcut: its configuration and the matcher.
//
// The matcher is a pure function of input_state and one key event; all I/O it
// does is the DOWN/UP line it may emit after releasing state_lock. The
// monitor thread and the self-test feed it the same way.
#pragma once

#include <linux/input.h>

#include "helper/protocol.h"
#include "monitor/input_state.h"

// Applies a "SHORTCUT ..." line. False (and nothing changed) when the line is
// not "SHORTCUT OFF" and not the word followed by a key code 0..767 and four
// flags 0 or 1, each field a decimal number in the form scanf's %u/%d take.
bool parse_shortcut_command(const char *text);

// Reads a "SHORTCUT ..." line into `setting` (the same lines as
// parse_shortcut_command); false when it is invalid.
bool read_shortcut_command(const char *text, shortcut_setting &setting);

// Makes `setting` the configuration: ends an active shortcut without an UP
// and sets capture_available for the new key over the watched devices as
// they are. Caller holds state_lock.
void apply_shortcut_setting(const shortcut_setting &setting);

// The SHORTCUT command's reply. A configuration that changes which devices
// are watched (another key, on or off) is carried out by the monitor thread
// and answered once the new set is watched; without a monitor thread it is
// applied here, over the devices watched already. When a stop cuts the wait
// short, the reply is empty: nothing is to be said.
reply_line handle_shortcut_command(const char *text);

// Feeds one event from a monitored keyboard to the matcher and returns the
// line it calls for, "EVENT SHORTCUT DOWN" or "EVENT SHORTCUT UP", or null.
// Emits nothing: the caller does, after the matcher released state_lock.
const char *match_key_event(const input_event &event);

// match_key_event, then emits its line.
void handle_key_event(const input_event &event);
