// The helper's own keyboard, created through uinput, on which it types.
//
// It registers as a USB keyboard offering every key code but the button codes
// of pointing devices and game controllers, under the name that keyboard
// discovery leaves out, so nothing typed here reaches the matcher. Only the
// main thread touches it.
#pragma once

#include <linux/input-event-codes.h>

#include "helper/key_chord.h"
#include "helper/protocol.h"

extern int uinput_fd;

// Opens /dev/uinput and creates the device. Returns 0, or -1 with errno of
// the step that failed (the descriptor is then closed again).
int create_virtual_keyboard();

// Writes one event with a zero timestamp, repeating on EINTR. Returns 0 when
// the whole record was written; -1 otherwise, with errno of the failed write,
// EIO after a short write: a failure never leaves errno zero.
int write_input_event(unsigned short type, unsigned short code, int value);

// A key event followed by SYN_REPORT. Both are written even if the first
// fails; returns -1 with the earlier failure's errno if either failed.
int emit_key(unsigned short code, int value);

// Whether the device has `code` among its keys: 1..KEY_MAX without the
// button codes. Only those can be typed on it.
bool virtual_keyboard_offers(unsigned long code);

// Destroys the device and closes its descriptor; safe to call again.
void destroy_virtual_keyboard();

// How long a chord's keys stay down: the time between its two reports.
inline constexpr long paste_key_hold_ms = 12;

// The left key of each modifier group a chord can flag, in the order of the
// flags (Ctrl, Alt, Shift, Meta), which is the order they go down in.
inline constexpr unsigned short chord_modifier_keys[4] = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT,
                                                          KEY_LEFTMETA};

// The chord of the PASTE command alone: Ctrl+V.
inline constexpr key_chord paste_shortcut_chord{KEY_V, true, false, false, false};

// Types `chord` on the virtual keyboard, with the modifiers the user holds
// released first: the chord's modifiers and then its key in one report,
// paste_key_hold_ms later the key and then the modifiers up in another.
// Returns "OK PASTE" or "ERR paste failed: ...".
reply_line paste_chord(const key_chord &chord);

// The PASTE command alone: paste_shortcut_chord.
reply_line paste_shortcut();

// Reads a "PASTE " line: the word, then five fields as SHORTCUT takes them.
// False unless they give a chord whose key the virtual keyboard offers.
bool parse_paste_command(const char *text, key_chord &chord);

// The reply to a "PASTE " line: paste_chord's, or "ERR invalid paste keys",
// nothing typed, when parse_paste_command refuses the line.
reply_line handle_paste_command(const char *text);
