// The one global shortcut: its configuration and the matcher.
//
// The matcher is a pure function of input_state and one key event; all I/O it
// does is the DOWN/UP line it may emit after releasing state_lock. The
// monitor thread and the self-test feed it the same way.
#pragma once

#include <linux/input.h>

#include "helper/protocol.h"

// Applies a "SHORTCUT ..." line. False (and nothing changed) when the line is
// not "SHORTCUT OFF" and not the word followed by a key code 0..767 and four
// flags 0 or 1, each field a decimal number in the form scanf's %u/%d take.
bool parse_shortcut_command(const char *text);

// The SHORTCUT command's reply.
reply_line handle_shortcut_command(const char *text);

// Feeds one event from a monitored keyboard to the matcher and returns the
// line it calls for, "EVENT SHORTCUT DOWN" or "EVENT SHORTCUT UP", or null.
// Emits nothing: the caller does, after the matcher released state_lock.
const char *match_key_event(const input_event &event);

// match_key_event, then emits its line.
void handle_key_event(const input_event &event);
