// Sleeping that a signal cannot shorten.
//
// The stop signals are installed without SA_RESTART, so a plain nanosleep
// returns early with EINTR when one arrives. Every pause the helper takes
// (the settle after creating the virtual keyboard, the gap inside Ctrl+V, the
// back-off after a failed poll) must last its full length regardless.
#pragma once

// Sleeps for `milliseconds`, resuming with the remaining time after EINTR.
// Keeps errno as it was on entry.
void sleep_full_ms(long milliseconds);
