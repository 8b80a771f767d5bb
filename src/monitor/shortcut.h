// The shortcuts: their configuration and the matcher.
//
// One table holds them all (input_state.shortcuts): the unnamed shortcut
// first, which "SHORTCUT k c a s m" configures and whose lines carry no name,
// then up to eight named ones ("SHORTCUT NAME k c a s m"), each matched on
// its own and reported with its name. A shortcut per process, or a second
// matcher beside the first, would open every keyboard once per shortcut or
// let the two drift apart.
//
// The matcher is a pure function of input_state and one key event; all I/O it
// does is the lines it hands back, which its caller emits after releasing
// state_lock. The monitor thread and the self-test feed it the same way.
#pragma once

#include <linux/input.h>

#include <cstddef>

#include "helper/protocol.h"
#include "monitor/input_state.h"

// Reads a "SHORTCUT ..." line into `setting`: "SHORTCUT OFF", the word and a
// key code 0..767 with four flags 0 or 1 (each field a decimal number in the
// form scanf's %u/%d take), or either of them with a name after the word's
// space ("SHORTCUT NAME OFF", "SHORTCUT NAME k c a s m"): 1 to 16 characters,
// a lower-case letter, then lower-case letters, digits, '-' or '_'. False
// when it is none of them.
bool read_shortcut_command(const char *text, shortcut_setting &setting);

// The reply that refuses `setting`, or null when it can be applied: a ninth
// named shortcut ("ERR too many shortcuts"), or the chord of another
// configured shortcut ("ERR shortcut in use"), which would fire with it.
// Caller holds state_lock.
const char *shortcut_refusal(const shortcut_setting &setting);

// Makes `setting` the configuration of its shortcut, one shortcut_refusal
// lets through: ends it without an UP if it is active, and sets its
// capture_available over the watched devices as they are. A named shortcut
// configured for the first time goes after the others; one switched off is
// forgotten. Caller holds state_lock.
void apply_shortcut_setting(const shortcut_setting &setting);

// Whether the shortcut `setting` names can be seen, once applied. Caller
// holds state_lock.
bool shortcut_capture(const shortcut_setting &setting);

// Applies a "SHORTCUT ..." line. False (and nothing changed) when
// read_shortcut_command refuses it or shortcut_refusal does.
bool parse_shortcut_command(const char *text);

// The SHORTCUT command's reply. A configuration that changes which devices
// are watched (another key among the shortcuts', one more or one less) is
// carried out by the monitor thread and answered once the new set is
// watched; without a monitor thread it is applied here, over the devices
// watched already. When a stop cuts the wait short, the reply is empty:
// nothing is to be said.
reply_line handle_shortcut_command(const char *text);

// The longest line a shortcut calls for: "EVENT CAPTURE UNAVAILABLE" and a
// name of 16 characters.
inline constexpr std::size_t shortcut_line_size = 48;

// The lines the shortcuts call for at one moment, in table order, at most
// one per shortcut: those of one key event, the UPs of one change of the key
// state, or the capture events of one rescan. Made under state_lock, emitted
// by the caller after releasing it.
struct shortcut_lines {
    unsigned count = 0;
    char text[max_shortcuts][shortcut_line_size];
};

// Adds `lines` to `batch`, in their order.
void add_shortcut_lines(line_batch &batch, const shortcut_lines &lines);

// Feeds one event from a monitored keyboard to the matcher and adds the
// lines it calls for: "EVENT SHORTCUT DOWN" or "EVENT SHORTCUT UP", with a
// named shortcut's name. Emits nothing.
void match_key_event(const input_event &event, shortcut_lines &lines);

// match_key_event, then emits its lines.
void handle_key_event(const input_event &event);

// Ends every active shortcut whose key is no longer down in key_down, each
// with its "EVENT SHORTCUT UP" in table order (the unnamed one first, then
// the named ones in the order they were first configured); never starts one.
// Caller holds state_lock.
void end_released_shortcuts(shortcut_lines &lines);

// Sets each shortcut's capture_available over the watched devices. With
// `announce`, adds "EVENT CAPTURE READY" or "EVENT CAPTURE UNAVAILABLE" (with
// a named shortcut's name) for each whose capture changed. A shortcut just
// configured has its capture already (apply_shortcut_setting), so its reply
// says it and it gets no event here. Caller holds state_lock.
void refresh_capture(bool announce, shortcut_lines &lines);
