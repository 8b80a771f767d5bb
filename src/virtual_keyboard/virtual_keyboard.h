// The helper's own keyboard, created through uinput, on which it types.
//
// It registers as a USB keyboard offering every key code, under the name that
// keyboard discovery leaves out, so nothing typed here reaches the matcher.
// Only the main thread touches it.
#pragma once

#include "helper/protocol.h"

extern int uinput_fd;

// Opens /dev/uinput and creates the device. Returns 0, or -1 with errno of
// the step that failed (the descriptor is then closed again).
int create_virtual_keyboard();

// Writes one event with a zero timestamp, repeating on EINTR. Returns 0 when
// the whole record was written; -1 otherwise, with errno of the failed write
// (zero after a short write).
int write_input_event(unsigned short type, unsigned short code, int value);

// A key event followed by SYN_REPORT. Both are written even if the first
// fails; returns -1 with the earlier failure's errno if a write failed with a
// non-zero errno.
int emit_key(unsigned short code, int value);

// Destroys the device and closes its descriptor; safe to call again.
void destroy_virtual_keyboard();

// The PASTE command: Ctrl+V on the virtual keyboard, with the modifiers the
// user holds released first. Returns "OK PASTE" or "ERR paste failed: ...".
reply_line paste_shortcut();
