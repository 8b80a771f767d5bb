// The helper's run flag and the stop self-pipe: how every wait learns that
// the helper is stopping.
//
// A stop (a stop signal, EXIT, the end of input) clears `running` and writes
// one byte to a self-pipe. Clearing the flag alone is not enough: a signal
// landing between a loop's test of the flag and its blocking wait would
// interrupt nothing, and the helper would hang on until the parent writes
// again. The command loop waits on the pipe's read end together with standard
// input, and the monitor thread polls it beside the keyboards, so a stop ends
// either wait at whatever moment it arrives. This unit knows nothing of those
// loops; they only ask it.
#pragma once

#include <atomic>

extern std::atomic<int> running;
static_assert(std::atomic<int>::is_always_lock_free);

// Makes the self-pipe. Without it (no descriptor left) a stop still clears
// `running`; it then only ends a wait that it interrupts.
void open_stop_pipe();

// Clears `running` and makes the stop self-pipe readable for good. Safe in a
// signal handler.
void request_stop();

// Read end of the stop self-pipe, or -1 before open_stop_pipe (and when it
// could not be made). Nothing reads from it: once readable, it stays so.
int stop_wake_fd();

void close_stop_pipe();
